/*
 * Wraps the dl* calls that load a shared object, look up its symbols and release it, and finds the
 * running program's path through /proc.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <vector>

#include "platform_library.h"

namespace mirel::host {

void *OpenLibrary(const std::string &absolute_path, std::string *error) {
  // Clears any older message, so that dlerror() after a failed dlopen speaks of this call.
  dlerror();
  void *handle = dlopen(absolute_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr && error != nullptr) {
    const char *why = dlerror();
    *error = why != nullptr ? why : "unknown dlopen error";
  }
  return handle;
}

void CloseLibrary(void *handle) {
  if (handle != nullptr) dlclose(handle);
}

void *FindSymbol(void *handle, const char *name) { return dlsym(handle, name); }

std::string FileVersionText(const std::string &) { return {}; }

std::string ExecutablePath() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace mirel::host
