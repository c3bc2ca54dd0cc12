// Loading a module for a command, with one clear line on failure.
#pragma once

#include <string>

#include "module_loader.h"

namespace mirel::cli {

// Loads the module at `path`. On failure prints one line naming the path
// and the cause (with a hint where the module is for another platform) and
// returns false. With `need_all_entries`, a module lacking entries fails too.
bool LoadModule(const std::string &path, bool need_all_entries,
                host::LoadResult *out);

// A hint for a module file this process cannot load because it was built
// for another platform (" (a 32-bit Windows DLL needs ...)"), or "".
std::string LoadHint(const host::ModuleFile &file);

// Where a module built beside this program would be: <exe dir>/Mirel.shd.
std::string DefaultModulePath();

}  // namespace mirel::cli
