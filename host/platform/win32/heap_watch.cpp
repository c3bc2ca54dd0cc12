// The heap watch on Windows: the module's import directory names the
// import address table slots it calls the allocators through, and those
// slots are pointed at counting forwarders.
#include "heap_watch.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "heap_watch_forwarders.h"

namespace mirel::host {
namespace {

namespace hw = heap_watch_detail;
using hw::AsDeclared;
using hw::Hook;
using hw::Original;

// The C runtime's own allocators beyond those every runtime has, of the
// default calling convention.
constexpr char kAlignedMalloc[] = "_aligned_malloc";
constexpr char kStrdupUnderscore[] = "_strdup";
using AlignedMallocHook =
    Hook<kAlignedMalloc, void *(*)(std::size_t, std::size_t)>;
using StrdupUnderscoreHook = Hook<kStrdupUnderscore, char *(*)(const char *)>;
static_assert(AsDeclared<AlignedMallocHook>(&::_aligned_malloc) &&
              AsDeclared<StrdupUnderscoreHook>(&::_strdup));

// operator new as MSVC mangles it, which msvcrt.dll exports.
#if defined(_WIN64)
constexpr char kMsvcNew[] = "??2@YAPEAX_K@Z";
constexpr char kMsvcNewArray[] = "??_U@YAPEAX_K@Z";
#else
constexpr char kMsvcNew[] = "??2@YAPAXI@Z";
constexpr char kMsvcNewArray[] = "??_U@YAPAXI@Z";
#endif
using MsvcNewHook = Hook<kMsvcNew, void *(*)(std::size_t)>;
using MsvcNewArrayHook = Hook<kMsvcNewArray, void *(*)(std::size_t)>;

// The system's allocators, WINAPI (stdcall on 32-bit x86): each written out,
// since a calling convention does not survive as a template argument.
struct HeapAllocHook {
  static constexpr const char *kName = "HeapAlloc";
  using Fn = decltype(&::HeapAlloc);
  template <std::size_t I>
  static LPVOID WINAPI Forward(HANDLE heap, DWORD flags, SIZE_T bytes) {
    return Original<HeapAllocHook, I>()(heap, flags, bytes);
  }
};
struct HeapReAllocHook {
  static constexpr const char *kName = "HeapReAlloc";
  using Fn = decltype(&::HeapReAlloc);
  template <std::size_t I>
  static LPVOID WINAPI Forward(HANDLE heap, DWORD flags, LPVOID block,
                               SIZE_T bytes) {
    return Original<HeapReAllocHook, I>()(heap, flags, block, bytes);
  }
};
struct LocalAllocHook {
  static constexpr const char *kName = "LocalAlloc";
  using Fn = decltype(&::LocalAlloc);
  template <std::size_t I>
  static HLOCAL WINAPI Forward(UINT flags, SIZE_T bytes) {
    return Original<LocalAllocHook, I>()(flags, bytes);
  }
};
struct GlobalAllocHook {
  static constexpr const char *kName = "GlobalAlloc";
  using Fn = decltype(&::GlobalAlloc);
  template <std::size_t I>
  static HGLOBAL WINAPI Forward(UINT flags, SIZE_T bytes) {
    return Original<GlobalAllocHook, I>()(flags, bytes);
  }
};
// ntdll's, which the SDK headers do not declare.
struct RtlAllocateHeapHook {
  static constexpr const char *kName = "RtlAllocateHeap";
  using Fn = PVOID(NTAPI *)(PVOID, ULONG, SIZE_T);
  template <std::size_t I>
  static PVOID NTAPI Forward(PVOID heap, ULONG flags, SIZE_T bytes) {
    return Original<RtlAllocateHeapHook, I>()(heap, flags, bytes);
  }
};

// Where a name may come from. A C name means the allocator only from the
// DLL family that defines it with the forwarder's signature; a mangled C++
// name carries its signature with it.
enum class From { kCrt, kSystem, kNtdll, kAny };

// A hook target together with the DLL family an import must come from to match it.
struct Candidate {
  From from;
  hw::Target target;
};

// Tags the targets of all the Hooks with one family, in the order given; the array size follows
// from the pack.
template <typename... Hooks>
std::array<Candidate, sizeof...(Hooks)> FromDlls(From from) {
  const std::array<hw::Target, sizeof...(Hooks)> targets =
      hw::MakeTargets<Hooks...>();
  std::array<Candidate, sizeof...(Hooks)> out{};
  for (std::size_t i = 0; i < targets.size(); ++i) out[i] = {from, targets[i]};
  return out;
}

const auto kCrtTargets =
    FromDlls<hw::MallocHook, hw::CallocHook, hw::ReallocHook, AlignedMallocHook,
             StrdupUnderscoreHook, hw::StrdupHook>(From::kCrt);
const auto kSystemTargets =
    FromDlls<HeapAllocHook, HeapReAllocHook, LocalAllocHook, GlobalAllocHook>(
        From::kSystem);
const auto kNtdllTargets = FromDlls<RtlAllocateHeapHook>(From::kNtdll);
const auto kMangledTargets =
    FromDlls<MsvcNewHook, MsvcNewArrayHook, hw::NewHook, hw::NewArrayHook,
             hw::NewNothrowHook, hw::NewArrayNothrowHook, hw::NewAlignedHook,
             hw::NewArrayAlignedHook, hw::NewAlignedNothrowHook,
             hw::NewArrayAlignedNothrowHook>(From::kAny);

// Ignores case, since import tables spell DLL names either way, as in KERNEL32.dll. The prefix
// "msvcr" takes in msvcrt.dll and msvcr120.dll but not msvcp140.dll.
bool StartsWith(const char *text, const char *prefix) {
  return _strnicmp(text, prefix, std::strlen(prefix)) == 0;
}

// The families a DLL belongs to, by its name as imported.
bool IsFrom(From from, const char *dll) {
  switch (from) {
    case From::kCrt:
      // msvcrt.dll, msvcr120.dll and the like; the Universal CRT, whole
      // or through its API sets.
      return StartsWith(dll, "msvcr") || StartsWith(dll, "ucrtbase") ||
             StartsWith(dll, "api-ms-win-crt-");
    case From::kSystem:
      return _stricmp(dll, "kernel32.dll") == 0 ||
             _stricmp(dll, "kernelbase.dll") == 0 ||
             StartsWith(dll, "api-ms-win-core-");
    case From::kNtdll: return _stricmp(dll, "ntdll.dll") == 0;
    case From::kAny: return true;
  }
  return false;
}

// Returns null for an import that is not a watched allocator; otherwise a pointer into the static
// tables, which the caller does not own.
const hw::Target *FindTarget(const char *dll, const char *name) {
  auto search = [&](const auto &candidates) -> const hw::Target * {
    for (const Candidate &c : candidates) {
      // The function name must match exactly, case included, and the DLL by family: HeapAlloc from
      // kernel32.dll is found, the same name from an unrelated DLL is not.
      if (std::strcmp(c.target.name, name) == 0 && IsFrom(c.from, dll)) {
        return &c.target;
      }
    }
    return nullptr;
  };
  const hw::Target *t = search(kCrtTargets);
  if (t == nullptr) t = search(kSystemTargets);
  if (t == nullptr) t = search(kNtdllTargets);
  if (t == nullptr) t = search(kMangledTargets);
  return t;
}

// A page has one protection mode, not separate read, write and execute bits, so each mode that
// permits writing has to be listed.
constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY |
                            PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kExecutable = PAGE_EXECUTE | PAGE_EXECUTE_READ |
                              PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// Good for one Run, since Done and Fail move watch_ out. ReadHeaders must succeed first, as it
// sets the nt_ and size_ that the rest relies on. Run then takes the import descriptors one DLL at
// a time: Walk pairs names with slots, Redirect decides on the new value and Store writes it. A
// failure midway does not put back slots already changed.
class Watcher {
 public:
  explicit Watcher(const unsigned char *base) : base_(base) {}

  HeapWatch Run() {
    if (!ReadHeaders()) return Fail();
    const IMAGE_DATA_DIRECTORY &imports =
        nt_->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // A module without imports has nothing to redirect, which is success with no hooks noted.
    if (imports.VirtualAddress == 0) return Done();
    for (DWORD at = imports.VirtualAddress;;
         at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
      // The list ends at a descriptor whose Name is 0, not at a stored count, so each one is
      // checked against the image before it is copied.
      if (!Holds(at, sizeof(IMAGE_IMPORT_DESCRIPTOR))) {
        return Fail("the import directory runs past the image");
      }
      IMAGE_IMPORT_DESCRIPTOR d;
      std::memcpy(&d, base_ + at, sizeof d);
      if (d.Name == 0) break;
      const char *dll = StringAt(d.Name);
      if (dll == nullptr)
        return Fail("an imported DLL's name is outside the image");
      // Without the name table, the names were never kept (the slots now
      // hold addresses): nothing to match by.
      if (d.OriginalFirstThunk == 0) continue;
      // The two tables run in parallel: the first keeps the names, the second holds the addresses
      // the module calls through.
      if (!Walk(dll, d.OriginalFirstThunk, d.FirstThunk)) return Fail();
    }
    return Done();
  }

 private:
  HeapWatch Done() {
    watch_.ok = true;
    return std::move(watch_);
  }
  HeapWatch Fail(const std::string &why = {}) {
    watch_.ok = false;
    // A reason passed in wins; otherwise error_ holds the one left by the step that failed.
    watch_.error = why.empty() ? error_ : why;
    return std::move(watch_);
  }

  bool ReadHeaders() {
    // The handle must be the start of a mapped image; the headers must lie
    // in the pages mapped there.
    MEMORY_BASIC_INFORMATION m;
    // A handle from LoadLibraryEx for a data file is refused here, since its low bits are used as
    // flags and it is not the address of an image's first page.
    if (VirtualQuery(base_, &m, sizeof m) != sizeof m || m.Type != MEM_IMAGE ||
        m.AllocationBase != base_ || m.BaseAddress != base_) {
      error_ = "not the base of a loaded image";
      return false;
    }
    IMAGE_DOS_HEADER dos;
    if (m.RegionSize < sizeof dos) return BadHeaders();
    std::memcpy(&dos, base_, sizeof dos);
    // A negative e_lfanew is ruled out before the cast, which would make it huge. The remaining
    // room is found by subtraction, so nothing wraps: a region of 4096 with e_lfanew 4000 leaves
    // 96 bytes, too few for the headers.
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew < 0 ||
        static_cast<SIZE_T>(dos.e_lfanew) > m.RegionSize ||
        m.RegionSize - static_cast<SIZE_T>(dos.e_lfanew) <
            sizeof(IMAGE_NT_HEADERS)) {
      return BadHeaders();
    }
    nt_ = reinterpret_cast<const IMAGE_NT_HEADERS *>(base_ + dos.e_lfanew);
    // The magic tells 32-bit from 64-bit images, whose optional headers differ in layout. The
    // import entry has index 1, so the directory count must be at least 2 for it to exist.
    if (nt_->Signature != IMAGE_NT_SIGNATURE ||
        nt_->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR_MAGIC ||
        nt_->OptionalHeader.NumberOfRvaAndSizes <=
            IMAGE_DIRECTORY_ENTRY_IMPORT) {
      return BadHeaders();
    }
    // Holds and StringAt measure against this; before it is set, size_ is 0.
    size_ = nt_->OptionalHeader.SizeOfImage;
    return true;
  }
  bool BadHeaders() {
    error_ = "the image's headers are not those of a PE image for this process";
    return false;
  }

  // Subtracts instead of adding, as rva + size could wrap. With size_ 0x5000, rva 0x4FF0 leaves 16
  // bytes, so a 20-byte descriptor there is refused.
  bool Holds(DWORD rva, SIZE_T size) const {
    return rva <= size_ && size <= size_ - rva;
  }
  const char *StringAt(DWORD rva) const {
    if (!Holds(rva, 1)) return nullptr;
    const char *s = reinterpret_cast<const char *>(base_ + rva);
    // The search stops at the image's end, so a name without a terminator gives null instead of a
    // string that runs on.
    return std::memchr(s, '\0', size_ - rva) != nullptr ? s : nullptr;
  }

  // Redirects the allocator slots among one DLL's imports.
  bool Walk(const char *dll, DWORD names, DWORD slots) {
    // Entry i of the name table describes slot i. A zero name entry ends the list with true; false
    // means error_ has been set. Both tables are checked at each step, since neither states its
    // length.
    for (DWORD i = 0;; ++i) {
      const DWORD name_at = names + i * sizeof(IMAGE_THUNK_DATA);
      const DWORD slot_at = slots + i * sizeof(IMAGE_THUNK_DATA);
      if (!Holds(name_at, sizeof(IMAGE_THUNK_DATA)) ||
          !Holds(slot_at, sizeof(IMAGE_THUNK_DATA))) {
        error_ = std::string("the imports from ") + dll + " run past the image";
        return false;
      }
      IMAGE_THUNK_DATA entry;
      std::memcpy(&entry, base_ + name_at, sizeof entry);
      if (entry.u1.AddressOfData == 0) return true;
      // An import by number carries no name to match, so its slot is left alone.
      if (IMAGE_SNAP_BY_ORDINAL(entry.u1.Ordinal)) continue;
      // IMAGE_IMPORT_BY_NAME: a 16-bit hint, then the name.
      const auto by_name = static_cast<DWORD>(entry.u1.AddressOfData);
      // Guards the addition below: an RVA at the very top of the range would wrap to the start of
      // the image.
      const char *name = by_name <= MAXDWORD - sizeof(WORD)
                             ? StringAt(by_name + sizeof(WORD))
                             : nullptr;
      if (name == nullptr) {
        error_ = std::string("an import from ") + dll +
                 " has its name outside the image";
        return false;
      }
      // Most imports are no allocators and give null here. The const_cast is confined to the slot,
      // the one part of the image that gets written.
      const hw::Target *target = FindTarget(dll, name);
      if (target != nullptr &&
          !Redirect(*target,
                    reinterpret_cast<void **>(
                        const_cast<unsigned char *>(base_ + slot_at)))) {
        return false;
      }
    }
  }

  bool Redirect(const hw::Target &target, void **slot) {
    // Read once into a local, so that the null test, SlotValue and the comparison all judge the
    // same value. The volatile read keeps the compiler from repeating it.
    void *const current = *static_cast<void *volatile *>(slot);
    if (current == nullptr) return true;
    // Null means failure, with the reason in error_. The value already in the slot means there is
    // nothing to store, but the target is still noted as hooked below.
    void *const wanted = hw::SlotValue(target, current, &error_);
    if (wanted == nullptr) return false;
    if (wanted != current && !Store(slot, wanted, target.name)) return false;
    hw::NoteHooked(target, &watch_.hooked);
    return true;
  }

  // Swaps the slot in one pointer-sized exchange, so a thread calling through it meantime gets
  // either the old function or the new one, not a mixture. The page's protection is changed only
  // if it does not already allow writing.
  bool Store(void **slot, void *value, const char *name) {
    MEMORY_BASIC_INFORMATION m;
    if (VirtualQuery(slot, &m, sizeof m) != sizeof m) {
      error_ = std::string("cannot query the slot of ") + name;
      return false;
    }
    if ((m.Protect & kWritable) != 0) {
      InterlockedExchangePointer(slot, value);
      return true;
    }
    // A page that also holds code stays executable while it is written.
    const DWORD writable = (m.Protect & kExecutable) != 0
                               ? PAGE_EXECUTE_READWRITE
                               : PAGE_READWRITE;
    // Receives the old protection, which is put back after the write.
    DWORD before = 0;
    if (!VirtualProtect(slot, sizeof *slot, writable, &before)) {
      error_ = std::string("cannot make the slot of ") + name +
               " writable: error " + std::to_string(GetLastError());
      return false;
    }
    InterlockedExchangePointer(slot, value);
    DWORD ignored = 0;
    // A failure here is reported although the slot already holds the new value. The last argument
    // is required: VirtualProtect fails without a place to store the old protection.
    if (!VirtualProtect(slot, sizeof *slot, before, &ignored)) {
      error_ = std::string("cannot restore the protection of the slot of ") +
               name + ": error " + std::to_string(GetLastError());
      return false;
    }
    return true;
  }

  const unsigned char *base_;
  // Points into the mapped image, so it is valid only while the module stays loaded.
  const IMAGE_NT_HEADERS *nt_ = nullptr;
  DWORD size_ = 0;
  HeapWatch watch_;
  // Set by the step that fails, just before it returns false; Fail() copies it into the result.
  std::string error_;
};

// Lets one watch run at a time. Two could meet on the same page: one would restore read-only
// protection just before the other writes its slot, and that write would fault.
std::mutex g_watching;

}  // namespace

HeapWatch WatchHeapCalls(void *library_handle) {
  if (library_handle == nullptr) {
    HeapWatch failed;
    failed.error = "no library";
    return failed;
  }
  // Held for the whole run, from the header checks to the last slot. The cast works because a
  // module handle's value is the address its image is mapped at.
  const std::lock_guard<std::mutex> lock(g_watching);
  return Watcher(static_cast<const unsigned char *>(library_handle)).Run();
}

}  // namespace mirel::host
