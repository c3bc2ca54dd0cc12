// The platform's dynamic-library calls, behind one small interface.
#pragma once

#include <string>

namespace mirel::host {

// Opens the library at an absolute path, resolving all its symbols now and
// keeping them local to it. Null on failure, with the loader's reason.
void *OpenLibrary(const std::string &absolute_path, std::string *error);
void CloseLibrary(void *handle);
void *FindSymbol(void *handle, const char *name);

// A Windows file's version resource as "ProductName FileVersion
// (FileDescription)"; empty if it has none or off Windows.
std::string FileVersionText(const std::string &path);

// The running executable's own path, or empty.
std::string ExecutablePath();

}  // namespace mirel::host
