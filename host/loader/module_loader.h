// Opens a shader module the way a host does: by an absolute path, never by a
// bare name that a library search order could resolve to another file; then
// looks up the five entries by name.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_format.h"
#include "host_records.h"

namespace mirel::host {

// The entry table: each entry of the header's MIREL_SHADER_ENTRIES as the
// loader names it, X(entry, Entry enumerator, ModuleEntries field), in the
// header's order. The names, the fields, the enumerators and the lookups are
// made from it, and it is held to the header's list below, so an entry added
// there, dropped or misspelt here fails the build.
#define MIREL_ENTRY_TABLE(X)                          \
  X(VelkShaderInformation, kInformation, information) \
  X(VelkShaderInitialize, kInitialize, initialize)    \
  X(VelkShaderHostInfo, kHostInfo, host_info)         \
  X(VelkShaderFinish, kFinish, finish)                \
  X(VelkShaderShade, kShade, shade)

// The entry names a host looks up, in the order a host uses them.
inline constexpr const char *kEntryNames[] = {
#define MIREL_ENTRY_NAME(entry, enumerator, field) #entry,
    MIREL_ENTRY_TABLE(MIREL_ENTRY_NAME)
#undef MIREL_ENTRY_NAME
};

struct ModuleEntries {
#define MIREL_ENTRY_FIELD(entry, enumerator, field) entry##Fn field = nullptr;
  MIREL_ENTRY_TABLE(MIREL_ENTRY_FIELD)
#undef MIREL_ENTRY_FIELD
};

enum class Entry {
#define MIREL_ENTRY_ENUMERATOR(entry, enumerator, field) enumerator,
  MIREL_ENTRY_TABLE(MIREL_ENTRY_ENUMERATOR)
#undef MIREL_ENTRY_ENUMERATOR
};
inline constexpr Entry kAllEntries[] = {
#define MIREL_ENTRY_VALUE(entry, enumerator, field) Entry::enumerator,
    MIREL_ENTRY_TABLE(MIREL_ENTRY_VALUE)
#undef MIREL_ENTRY_VALUE
};

inline const char *EntryName(Entry e) {
  return kEntryNames[static_cast<int>(e)];
}

// How many arguments an entry reads, from its declaration in the header:
// the describe and shade entries a record, the notifications none.
template <typename Fn>
struct ParameterCount;
template <typename Result, typename... Params>
struct ParameterCount<Result (*)(Params...)> {
  static constexpr int value = static_cast<int>(sizeof...(Params));
};
inline constexpr int kEntryParameters[] = {
#define MIREL_ENTRY_PARAMETERS(entry, enumerator, field) \
  ParameterCount<entry##Fn>::value,
    MIREL_ENTRY_TABLE(MIREL_ENTRY_PARAMETERS)
#undef MIREL_ENTRY_PARAMETERS
};
inline constexpr bool EntryTakesRecord(Entry e) {
  return kEntryParameters[static_cast<int>(e)] == 1;
}

namespace entry_table_check {
#define MIREL_HEADER_ENTRY_NAME(name, ret, params) #name,
inline constexpr const char *kHeaderNames[] = {
    MIREL_SHADER_ENTRIES(MIREL_HEADER_ENTRY_NAME)};
#undef MIREL_HEADER_ENTRY_NAME

constexpr bool SameText(const char *a, const char *b) {
  for (; *a != '\0' && *a == *b; ++a, ++b) {
  }
  return *a == *b;
}

constexpr bool SameEntries() {
  if (std::size(kHeaderNames) != std::size(kEntryNames)) return false;
  for (size_t i = 0; i < std::size(kEntryNames); ++i) {
    if (!SameText(kHeaderNames[i], kEntryNames[i])) return false;
  }
  return true;
}
}  // namespace entry_table_check

static_assert(entry_table_check::SameEntries(),
              "MIREL_ENTRY_TABLE must list the entries of the header's "
              "MIREL_SHADER_ENTRIES, in its order");

enum class LoadStatus {
  kOk,
  kNotFound,           // no file at the path
  kNotAFile,           // a directory or other non-regular file
  kUnreadable,         // a file this process may not read
  kNotALibrary,        // a file, but no shared library of any kind
  kWrongArchitecture,  // a library, built for another platform or machine
  kLoadFailed,         // the platform loader refused it (see message)
  kMissingEntries,     // loaded, but some entries are absent
};

// What a host can learn of a module file without loading it: where it is
// and what its headers say. Nothing of the module runs.
struct ModuleFile {
  std::string path;  // absolute
  BinaryInfo binary;
  // kOk when the file is a library this process could load; otherwise why
  // not, with a message naming the path and the cause.
  LoadStatus status = LoadStatus::kNotFound;
  std::string message;

  bool ok() const { return status == LoadStatus::kOk; }
};

// Looks at the file at `path` (made absolute first), reading its headers
// once. Never maps or runs it.
ModuleFile InspectModule(const std::string &path);

struct LoadResult;
LoadResult Open(const ModuleFile &file);

// A loaded library. Closing it (destruction) unloads it; entry pointers
// taken from it must not be used afterwards.
class Module {
 public:
  Module(const Module &) = delete;
  Module &operator=(const Module &) = delete;
  ~Module();

  const ModuleEntries &entries() const { return entries_; }
  const std::string &path() const { return path_; }
  // The platform's handle of the loaded library.
  void *platform_handle() const { return handle_; }

 private:
  friend LoadResult Open(const ModuleFile &file);
  Module(void *handle, std::string path)
      : handle_(handle), path_(std::move(path)) {}

  void *handle_;
  std::string path_;
  ModuleEntries entries_;
};

// The entry's address, or null where it is missing.
const void *EntryAddress(const ModuleEntries &entries, Entry e);

struct LoadResult {
  LoadStatus status = LoadStatus::kLoadFailed;
  // One line naming the path and the cause; empty when status is kOk.
  std::string message;
  // The entry names that were not found (kMissingEntries).
  std::vector<std::string> missing;
  // What the file's headers said.
  BinaryInfo binary;
  // The module, for kOk and kMissingEntries (where the absent entries are
  // null); null otherwise.
  std::unique_ptr<Module> module;

  bool ok() const { return status == LoadStatus::kOk; }
};

// Loads a file InspectModule found loadable (anything else comes back as it
// is), running its load-time code, and looks up the entries. Reads nothing
// of the file itself.
LoadResult Open(const ModuleFile &file);

// InspectModule, then Open. Never throws for a bad file; every failure comes
// back as a status and a message.
LoadResult Load(const std::string &path);

// The directory holding the running executable, where a host keeps its
// modules next to it. Empty if it cannot be found.
std::string ExecutableDirectory();

// Joins a directory and a file name with the platform's separator.
std::string JoinPath(const std::string &dir, const std::string &name);

}  // namespace mirel::host
