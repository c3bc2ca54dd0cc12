/*
 * Turns a path into a loaded module in two stages joined by one record. InspectModule judges the
 * file, stopping at the first test it fails, and Open goes to the platform loader only if that
 * record says kOk; Load chains the two. The absolute path worked out in the first stage is the one
 * the second opens. A module with absent entries is still handed back, beside its failure status.
 */
#include "module_loader.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "binary_format.h"
#include "platform_library.h"

namespace mirel::host {
namespace {

namespace fs = std::filesystem;

// A function pointer from the platform's untyped symbol address.
template <typename Fn>
Fn EntryCast(void *address) {
  static_assert(sizeof(Fn) == sizeof(void *), "function pointers fit");
  Fn fn;
  // Copies the bytes because C++ only conditionally supports casting an object pointer to a
  // function pointer.
  std::memcpy(&fn, &address, sizeof fn);
  return fn;
}

}  // namespace

// Open alone constructs a Module, after its null check, so the handle here is never null.
Module::~Module() { CloseLibrary(handle_); }

ModuleFile InspectModule(const std::string &given) {
  ModuleFile file;
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::u8path(given), ec);
  file.path = ec ? given : absolute.u8string();
  // Returns a copy of `file` as filled so far, so later failures still carry the header details in
  // `binary`.
  auto fail = [&](LoadStatus status, const std::string &cause) {
    file.status = status;
    file.message = file.path + ": " + cause;
    return file;
  };

  // Follows symbolic links, so a link to a regular file passes the tests below.
  const fs::file_status st = fs::status(absolute, ec);
  if (ec || !fs::exists(st)) {
    return fail(LoadStatus::kNotFound, "no such file");
  }
  if (fs::is_directory(st)) {
    return fail(LoadStatus::kNotAFile, "is a directory, not a module file");
  }
  if (!fs::is_regular_file(st)) {
    return fail(LoadStatus::kNotAFile, "is not a regular file");
  }

  file.binary = SniffBinary(file.path);
  const BinaryInfo &info = file.binary;
  if (!info.read_error.empty()) {
    return fail(LoadStatus::kUnreadable, "cannot be read: " + info.read_error);
  }
  if (info.format == BinaryFormat::kUnknown) {
    return fail(LoadStatus::kNotALibrary,
                "not a dynamic library (no ELF or PE header)");
  }
  if (!info.is_library) {
    return fail(
        LoadStatus::kNotALibrary,
        "is a " + Describe(info) + ", not " +
            (info.format == BinaryFormat::kPe ? "a DLL" : "a shared library"));
  }
  // Tested before the architecture: a cut-short library for another machine reports kLoadFailed,
  // not kWrongArchitecture.
  if (info.truncated) {
    return fail(LoadStatus::kLoadFailed,
                "cannot be loaded: the file is truncated (" + Describe(info) +
                    " cut short)");
  }
  if (!LoadableHere(info)) {
    BinaryInfo self = ThisProcess();
    self.is_library = false;
    return fail(
        LoadStatus::kWrongArchitecture,
        "built as a " + Describe(info) + "; this host is a " + Describe(self));
  }
  file.status = LoadStatus::kOk;
  return file;
}

LoadResult Open(const ModuleFile &file) {
  LoadResult result;
  result.binary = file.binary;
  if (!file.ok()) {
    result.status = file.status;
    result.message = file.message;
    return result;
  }
  std::string error;
  void *handle = OpenLibrary(file.path, &error);
  if (handle == nullptr) {
    result.status = LoadStatus::kLoadFailed;
    result.message = file.path + ": cannot be loaded: " + error;
    return result;
  }
  // The Module owns the handle from here, so the missing-entries return below does not leak it.
  result.module.reset(new Module(handle, file.path));

  ModuleEntries &e = result.module->entries_;
  auto find = [&](const char *name) {
    void *address = FindSymbol(handle, name);
    // A miss is recorded and the search goes on, so one pass gathers every absent name and leaves
    // its field null.
    if (address == nullptr) result.missing.emplace_back(name);
    return address;
  };
// The last row becomes e.shade = EntryCast<VelkShaderShadeFn>(find("VelkShaderShade")).
#define MIREL_FIND_ENTRY(entry, enumerator, field) \
  e.field = EntryCast<entry##Fn>(find(#entry));
  MIREL_ENTRY_TABLE(MIREL_FIND_ENTRY)
#undef MIREL_FIND_ENTRY

  if (!result.missing.empty()) {
    std::string names;
    for (const std::string &n : result.missing) {
      names += (names.empty() ? "" : ", ") + n;
    }
    result.status = LoadStatus::kMissingEntries;
    result.message = file.path + ": missing entries: " + names;
    return result;
  }
  result.status = LoadStatus::kOk;
  return result;
}

LoadResult Load(const std::string &path) { return Open(InspectModule(path)); }

const void *EntryAddress(const ModuleEntries &entries, Entry e) {
  void *address = nullptr;
  auto take = [&address](auto fn) {
    static_assert(sizeof fn == sizeof address, "code pointers fit");
    // The reverse of EntryCast; a null field gives a null address.
    std::memcpy(&address, &fn, sizeof address);
  };
  switch (e) {
#define MIREL_TAKE_ENTRY(entry, enumerator, field) \
  case Entry::enumerator: take(entries.field); break;
    MIREL_ENTRY_TABLE(MIREL_TAKE_ENTRY)
#undef MIREL_TAKE_ENTRY
  }
  return address;
}

std::string JoinPath(const std::string &dir, const std::string &name) {
  // An absolute `name` replaces `dir`: on Linux, "/a" and "/b" give "/b".
  return (fs::u8path(dir) / fs::u8path(name)).u8string();
}

std::string ExecutableDirectory() {
  const std::string exe = ExecutablePath();
  if (exe.empty()) return {};
  return fs::u8path(exe).parent_path().u8string();
}

}  // namespace mirel::host
