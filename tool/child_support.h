// What a command that runs module code in processes of its own needs
// around them: a folder for their files, and what each printed, kept.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mirel::cli {

// Beyond a child's own time limit, how long the parent waits before it
// kills the child itself: the child's clock starts only once it runs, and a
// module may have stopped that clock.
inline constexpr int kParentGraceMs = 3000;

// The most of a child's own output a report keeps.
inline constexpr size_t kKeptOutputBytes = size_t{64} * 1024;

// A child's request on its command line: "--name value" for every field,
// in the order of `names`.
using FieldNames = std::vector<const char *>;
std::vector<std::string> FieldArgs(const FieldNames &names,
                                   const std::vector<std::string> &values);
// The values of arguments FieldArgs wrote with these names, in their order;
// false for anything else.
bool ReadFieldArgs(const std::vector<std::string> &args,
                   const FieldNames &names, std::vector<std::string> *values);

// A fresh folder, "shader-host-COMMAND-N", under the system's temporary
// directory, or why there is none.
bool MakeScratchDir(const std::string &command, std::string *dir,
                    std::string *why);

// The first kKeptOutputBytes of the file at `path` (nothing if it cannot be
// read); `cut` says whether it held more.
std::string ReadKeptOutput(const std::string &path, bool *cut);

}  // namespace mirel::cli
