// The heap watch on ELF systems: the module's relocations name the GOT slots
// it calls the allocators through, and those slots are pointed at counting
// forwarders. Full RELRO leaves the GOT read-only after load, so each page
// is made writable for the one store and then put back as it was.
#include "heap_watch.h"

#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "heap_watch_forwarders.h"

namespace mirel::host {
namespace {

namespace hw = heap_watch_detail;
using hw::AsDeclared;
using hw::Hook;

// Swaps the allocator pointers in one loaded library's GOT for forwarders. WatchHeapCalls turns
// the handle into a link map, FindObject matches that to program headers and fills an Image, and a
// Watcher then reads the dynamic section, walks the relocation tables and redirects each slot
// whose symbol is in kTargets. Addresses read from the object are checked against the Image's
// segments before they are followed, so the Image must be complete first. A mutex lets one watch
// run at a time, since page protection is changed along the way.
constexpr char kReallocarray[] = "reallocarray";
// Named arrays, because Hook takes the name as a template argument and a string literal cannot be
// one.
constexpr char kAlignedAlloc[] = "aligned_alloc";
constexpr char kPosixMemalign[] = "posix_memalign";
constexpr char kMemalign[] = "memalign";
constexpr char kValloc[] = "valloc";
constexpr char kPvalloc[] = "pvalloc";
constexpr char kStrndup[] = "strndup";

using ReallocarrayHook =
    Hook<kReallocarray, void *(*)(void *, std::size_t, std::size_t)>;
using AlignedAllocHook =
    Hook<kAlignedAlloc, void *(*)(std::size_t, std::size_t)>;
using PosixMemalignHook =
    Hook<kPosixMemalign, int (*)(void **, std::size_t, std::size_t)>;
using MemalignHook = Hook<kMemalign, void *(*)(std::size_t, std::size_t)>;
using VallocHook = Hook<kValloc, void *(*)(std::size_t)>;
using PvallocHook = Hook<kPvalloc, void *(*)(std::size_t)>;
using StrndupHook = Hook<kStrndup, char *(*)(const char *, std::size_t)>;
// Stops the build if a function type spelled out by hand above does not pass against the C
// library's own declaration.
static_assert(AsDeclared<ReallocarrayHook>(&::reallocarray) &&
              AsDeclared<AlignedAllocHook>(&::aligned_alloc) &&
              AsDeclared<PosixMemalignHook>(&::posix_memalign) &&
              AsDeclared<MemalignHook>(&::memalign) &&
              AsDeclared<VallocHook>(&::valloc) &&
              AsDeclared<PvallocHook>(&::pvalloc) &&
              AsDeclared<StrndupHook>(&::strndup));

const auto kTargets = hw::MakeTargets<
    hw::MallocHook, hw::CallocHook, hw::ReallocHook, ReallocarrayHook,
    AlignedAllocHook, PosixMemalignHook, MemalignHook, VallocHook, PvallocHook,
    hw::StrdupHook, StrndupHook, hw::NewHook, hw::NewArrayHook,
    hw::NewNothrowHook, hw::NewArrayNothrowHook, hw::NewAlignedHook,
    hw::NewArrayAlignedHook, hw::NewAlignedNothrowHook,
    hw::NewArrayAlignedNothrowHook>();

// Matches the bare symbol name, without its version. Null means the symbol is no allocator, and
// Walk leaves its slot alone.
const hw::Target *FindTarget(const char *name) {
  for (const hw::Target &t : kTargets) {
    if (std::strcmp(t.name, name) == 0) return &t;
  }
  return nullptr;
}

#if defined(__x86_64__)
constexpr bool kKnownMachine = true;
// The two relocation types that fill a GOT slot with a symbol's address: the first for slots read
// as data, the second for calls through the PLT.
constexpr unsigned kGlobDat = R_X86_64_GLOB_DAT;
constexpr unsigned kJumpSlot = R_X86_64_JUMP_SLOT;
#elif defined(__i386__)
constexpr bool kKnownMachine = true;
constexpr unsigned kGlobDat = R_386_GLOB_DAT;
constexpr unsigned kJumpSlot = R_386_JMP_SLOT;
#else
// The zeros below are placeholders: WatchHeapCalls returns before any relocation is compared with
// them.
constexpr bool kKnownMachine = false;
constexpr unsigned kGlobDat = 0;
constexpr unsigned kJumpSlot = 0;
#endif

// This process's own ELF class.
#if __ELF_NATIVE_CLASS == 64
using Dyn = Elf64_Dyn;
using Phdr = Elf64_Phdr;
using Rel = Elf64_Rel;
using Rela = Elf64_Rela;
using Sym = Elf64_Sym;
// The 64-bit class packs the symbol index in the high 32 bits and the type in the low 32:
// 0x500000007 is symbol 5, type 7.
unsigned RelocationType(Elf64_Xword info) { return ELF64_R_TYPE(info); }
size_t RelocationSymbol(Elf64_Xword info) { return ELF64_R_SYM(info); }
#else
using Dyn = Elf32_Dyn;
using Phdr = Elf32_Phdr;
using Rel = Elf32_Rel;
using Rela = Elf32_Rela;
using Sym = Elf32_Sym;
// The 32-bit class leaves the type just the low 8 bits: 0x507 is symbol 5, type 7.
unsigned RelocationType(Elf32_Word info) { return ELF32_R_TYPE(info); }
size_t RelocationSymbol(Elf32_Word info) { return ELF32_R_SYM(info); }
#endif

// Addresses below are the object's own (as linked, "vaddr"): the load bias
// is added only where one becomes a pointer, at Image::At.
struct Segment {
  uintptr_t start;
  // One past the last byte.
  uintptr_t end;
  int prot;  // as loaded, before RELRO
};

// The loaded object as its program headers describe it: what may be read,
// and how each page is protected.
struct Image {
  const unsigned char *base = nullptr;  // where vaddr 0 lies
  uintptr_t bias = 0;                   // base as a number
  std::vector<Segment> loads;
  // Both ends stay 0 when the object has no RELRO header, and then no slot tests as inside the
  // range.
  uintptr_t relro_start = 0;  // read-only once relocated, page-rounded
  uintptr_t relro_end = 0;
  uintptr_t dynamic_at = 0;
  size_t dynamic_count = 0;

  // The segment wholly holding [at, at + size), or null.
  const Segment *Holding(uintptr_t at, size_t size) const {
    for (const Segment &s : loads) {
      // Compares the size with the room left instead of adding it to the address, which could
      // wrap. In a segment 0x1000 to 0x3000, 8 bytes at 0x2ff8 fit exactly; at 0x2ffc only 4 are
      // left, so they do not.
      if (at >= s.start && at <= s.end && size <= s.end - at) return &s;
    }
    return nullptr;
  }
  bool Holds(uintptr_t at, size_t size) const {
    return Holding(at, size) != nullptr;
  }
  // Does no checking of its own: callers establish with Holds or Holding that the range is in the
  // object.
  template <typename T>
  T *At(uintptr_t at) const {
    return reinterpret_cast<T *>(const_cast<unsigned char *>(base + at));
  }
};

// What dl_iterate_phdr passes through to FindObject: the map to look for, and where the answer
// goes.
struct Search {
  const link_map *map;
  Image *image;
  bool found;
};

// Translated bit by bit because the numbers differ: PF_R is 4 and PF_X is 1, while PROT_READ is 1
// and PROT_EXEC is 4.
int FromFlags(uint32_t flags) {
  return ((flags & PF_R) != 0 ? PROT_READ : 0) |
         ((flags & PF_W) != 0 ? PROT_WRITE : 0) |
         ((flags & PF_X) != 0 ? PROT_EXEC : 0);
}

// The object whose dynamic section is the link map's.
int FindObject(dl_phdr_info *info, size_t, void *data) {
  auto *search = static_cast<Search *>(data);
  // Returning 0 moves on to the next object. The load address alone may not be unique, so the
  // dynamic section's address has to agree too.
  if (info->dlpi_addr != search->map->l_addr) return 0;
  const Phdr *dynamic = nullptr;
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const Phdr &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC &&
        info->dlpi_addr + ph.p_vaddr ==
            reinterpret_cast<uintptr_t>(search->map->l_ld)) {
      dynamic = &ph;
    }
  }
  if (dynamic == nullptr) return 0;

  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  Image &image = *search->image;
  image.dynamic_at = dynamic->p_vaddr;
  image.dynamic_count = dynamic->p_memsz / sizeof(Dyn);
  // The section's run-time address less its linked one: 0x7f0000003e00 with p_vaddr 0x3e00 gives
  // 0x7f0000000000.
  image.base = reinterpret_cast<const unsigned char *>(search->map->l_ld) -
               dynamic->p_vaddr;
  image.bias = info->dlpi_addr;
  for (size_t i = 0; i < info->dlpi_phnum; ++i) {
    const Phdr &ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      // The size in memory, not in the file, so that zero-filled data at the segment's end counts
      // as part of it.
      image.loads.push_back(
          {ph.p_vaddr, ph.p_vaddr + ph.p_memsz, FromFlags(ph.p_flags)});
    } else if (ph.p_type == PT_GNU_RELRO) {
      // The loader protects whole pages only: start and end rounded down
      // (the bias is a whole number of pages).
      image.relro_start = ph.p_vaddr & ~(page - 1);
      // With 4096-byte pages, a range from 0x3d90 to 0x4010 becomes 0x3000 to 0x4000; the last
      // 0x10 bytes share a page that stays writable.
      image.relro_end = (ph.p_vaddr + ph.p_memsz) & ~(page - 1);
    }
  }
  search->found = true;
  return 1;
}

// The dynamic section's entries the watch reads.
struct Dynamic {
  // An address or size of 0 means the entry is absent. Entry sizes start at the structs' own, so a
  // missing one still passes the checks in Walk and SymbolName.
  uintptr_t strtab = 0, strsz = 0, symtab = 0, syment = sizeof(Sym);
  uintptr_t jmprel = 0, pltrelsz = 0, pltrel = 0;
  uintptr_t rela = 0, relasz = 0, relaent = sizeof(Rela);
  uintptr_t rel = 0, relsz = 0, relent = sizeof(Rel);
};

// Good for one Run, which moves the result out. It keeps a reference to the Image, which must
// outlive it. A step that fails sets error_ and returns false.
class Watcher {
 public:
  explicit Watcher(const Image &image) : image_(image) {}

  HeapWatch Run() {
    if (!ReadDynamic()) return Fail();
    if (d_.jmprel != 0 && d_.pltrel != DT_RELA && d_.pltrel != DT_REL) {
      return Fail("DT_PLTREL is neither DT_RELA nor DT_REL");
    }
    const bool plt_rela = d_.pltrel == DT_RELA;
    // The PLT table has no entry size of its own; DT_PLTREL says which of the other two formats it
    // uses.
    if (!Walk(d_.jmprel, d_.pltrelsz, plt_rela ? d_.relaent : d_.relent,
              plt_rela, "DT_JMPREL") ||
        !Walk(d_.rela, d_.relasz, d_.relaent, true, "DT_RELA") ||
        !Walk(d_.rel, d_.relsz, d_.relent, false, "DT_REL")) {
      return Fail();
    }
    watch_.ok = true;
    return std::move(watch_);
  }

 private:
  // Without a reason it reports the one a failed step left in error_. Names already noted in
  // hooked stay there, and their slots stay redirected.
  HeapWatch Fail(const std::string &why = {}) {
    if (!why.empty()) error_ = why;
    watch_.ok = false;
    watch_.error = error_;
    return std::move(watch_);
  }

  bool ReadDynamic() {
    if (image_.dynamic_count == 0 ||
        !image_.Holds(image_.dynamic_at, image_.dynamic_count * sizeof(Dyn))) {
      error_ = "the dynamic section lies outside the loaded object";
      return false;
    }
    const Dyn *dynamic = image_.At<const Dyn>(image_.dynamic_at);
    for (size_t i = 0; i < image_.dynamic_count; ++i) {
      const Dyn &e = dynamic[i];
      // The count taken from the segment size is an upper bound; the list itself ends at DT_NULL.
      if (e.d_tag == DT_NULL) break;
      const uintptr_t v = e.d_un.d_val;
      switch (e.d_tag) {
        case DT_STRTAB: d_.strtab = v; break;
        case DT_STRSZ: d_.strsz = v; break;
        case DT_SYMTAB: d_.symtab = v; break;
        case DT_SYMENT: d_.syment = v; break;
        case DT_JMPREL: d_.jmprel = v; break;
        case DT_PLTRELSZ: d_.pltrelsz = v; break;
        case DT_PLTREL: d_.pltrel = v; break;
        case DT_RELA: d_.rela = v; break;
        case DT_RELASZ: d_.relasz = v; break;
        case DT_RELAENT: d_.relaent = v; break;
        case DT_REL: d_.rel = v; break;
        case DT_RELSZ: d_.relsz = v; break;
        case DT_RELENT: d_.relent = v; break;
        default: break;
      }
    }
    return Rebase();
  }

  // glibc rewrites these addresses in place to run-time ones on most
  // machines, but leaves a read-only dynamic section as linked. Which one
  // this is shows in where they land: in the object as they are, or only
  // once the load bias is taken off.
  bool Rebase() {
    // Only the entries that hold addresses; sizes must not have the bias taken off.
    uintptr_t *const addresses[] = {&d_.strtab, &d_.symtab, &d_.jmprel,
                                    &d_.rela, &d_.rel};
    bool any = false;
    bool as_linked = true;
    bool relocated = true;
    for (const uintptr_t *a : addresses) {
      if (*a == 0) continue;
      any = true;
      as_linked = as_linked && image_.Holds(*a, 1);
      // The first comparison keeps the subtraction from wrapping below zero.
      relocated =
          relocated && *a >= image_.bias && image_.Holds(*a - image_.bias, 1);
    }
    // With bias 0x7f0000000000, a strtab of 0x480 is as linked and is kept; 0x7f0000000480 is
    // relocated and becomes 0x480. If both readings fit, or neither fits every address, the choice
    // is refused below.
    if (!any || image_.bias == 0 || (as_linked && !relocated)) return true;
    if (relocated && !as_linked) {
      for (uintptr_t *a : addresses) {
        if (*a != 0) *a -= image_.bias;
      }
      return true;
    }
    error_ = as_linked ? "cannot tell whether the dynamic section is relocated"
                       : "the dynamic section points outside the loaded object";
    return false;
  }

  // Redirects the allocator slots among one table's relocations.
  bool Walk(uintptr_t table, uintptr_t size, uintptr_t entry, bool rela,
            const char *what) {
    // An absent table is no error: an object commonly has either Rela or Rel, not both.
    if (table == 0 || size == 0) return true;
    const size_t want = rela ? sizeof(Rela) : sizeof(Rel);
    // The entry size must equal the struct's, since each entry is read through a cast. Testing
    // that first also rules out a division by zero.
    if (entry != want || size % entry != 0 || !image_.Holds(table, size)) {
      error_ = std::string(what) + " is malformed or outside the object";
      return false;
    }
    for (uintptr_t at = table; at < table + size; at += entry) {
      // Rel is Rela's first two fields.
      const auto *r = image_.At<const Rel>(at);
      const unsigned type = RelocationType(r->r_info);
      const size_t sym = RelocationSymbol(r->r_info);
      // Symbol 0 is the reserved null entry, so such a relocation has no name to look up.
      if ((type != kGlobDat && type != kJumpSlot) || sym == 0) continue;
      const char *name = SymbolName(sym);
      if (name == nullptr) return false;
      const hw::Target *target = FindTarget(name);
      if (target != nullptr && !Redirect(*target, r->r_offset)) {
        return false;
      }
    }
    return true;
  }

  const char *SymbolName(size_t index) {
    // The size test comes first so that the division cannot be by zero; the division then keeps
    // index times syment from overflowing.
    if (d_.syment < sizeof(Sym) || index > UINTPTR_MAX / d_.syment ||
        !image_.Holds(d_.symtab + index * d_.syment, sizeof(Sym)) ||
        !image_.Holds(d_.strtab, d_.strsz)) {
      error_ = "symbol " + std::to_string(index) + " is outside the object";
      return nullptr;
    }
    const auto *sym = image_.At<const Sym>(d_.symtab + index * d_.syment);
    const char *strings = image_.At<const char>(d_.strtab);
    // The terminator must lie inside the string table, or strcmp in FindTarget could run past its
    // end.
    if (sym->st_name >= d_.strsz ||
        std::memchr(strings + sym->st_name, '\0', d_.strsz - sym->st_name) ==
            nullptr) {
      error_ = "symbol " + std::to_string(index) + " has no name in DT_STRTAB";
      return nullptr;
    }
    return strings + sym->st_name;
  }

  bool Redirect(const hw::Target &target, uintptr_t slot_at) {
    const Segment *segment = image_.Holding(slot_at, sizeof(void *));
    // Alignment matters for the atomic load and store, and also keeps the slot from straddling two
    // pages, as Store changes just one.
    if (segment == nullptr || slot_at % alignof(void *) != 0) {
      error_ = std::string("the slot of ") + target.name +
               " is misaligned or outside the object";
      return false;
    }
    void **slot = image_.At<void *>(slot_at);
    void *const current = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    // An unresolved weak symbol leaves its slot null. There is nothing to forward to, and code
    // that tests the address must still see null.
    if (current == nullptr) return true;
    void *const wanted = hw::SlotValue(target, current, &error_);
    if (wanted == nullptr) return false;
    // A slot that already holds the wanted value needs no store, but is still noted as hooked.
    if (wanted != current && !Store(slot_at, wanted, *segment)) return false;
    hw::NoteHooked(target, &watch_.hooked);
    return true;
  }

  bool Store(uintptr_t slot_at, void *value, const Segment &segment) {
    void **slot = image_.At<void *>(slot_at);
    const bool relro =
        slot_at >= image_.relro_start && slot_at < image_.relro_end;
    // The segment's flags say writable even for RELRO pages, so inside that range the loader's
    // later read-only protection counts instead.
    const int prot = relro ? PROT_READ : segment.prot;
    if ((prot & PROT_WRITE) != 0) {
      __atomic_store_n(slot, value, __ATOMIC_RELEASE);
      return true;
    }
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // Slot 0x3fd8 lies on page 0x3000. Rounding before the bias is added works because the bias is
    // a whole number of pages.
    void *start = image_.At<void>(slot_at & ~(page - 1));
    if (mprotect(start, page, prot | PROT_WRITE) != 0) {
      error_ =
          std::string("cannot make the GOT writable: ") + std::strerror(errno);
      return false;
    }
    // One atomic store, so a thread calling through the slot meanwhile gets the old pointer or the
    // new one, not a mix.
    __atomic_store_n(slot, value, __ATOMIC_RELEASE);
    if (mprotect(start, page, prot) != 0) {
      error_ = std::string("cannot make the GOT read-only again: ") +
               std::strerror(errno);
      return false;
    }
    return true;
  }

  const Image &image_;
  Dynamic d_;
  HeapWatch watch_;
  std::string error_;
};

// Without it, one watch could make a page read-only again just before another stores into it, and
// that store would fault.
std::mutex g_watching;

}  // namespace

HeapWatch WatchHeapCalls(void *library_handle) {
  HeapWatch failed;
  if (!kKnownMachine) {
    failed.error = "not supported on this machine";
    return failed;
  }
  if (library_handle == nullptr) {
    failed.error = "no library";
    return failed;
  }
  const std::lock_guard<std::mutex> lock(g_watching);
  link_map *map = nullptr;
  if (dlinfo(library_handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    // dlerror may return null, which must not reach the string.
    const char *why = dlerror();
    failed.error = std::string("no link map: ") + (why != nullptr ? why : "");
    return failed;
  }
  Image image;
  Search search{map, &image, false};
  dl_iterate_phdr(FindObject, &search);
  if (!search.found) {
    failed.error = "the loaded object's program headers were not found";
    return failed;
  }
  // Image is a local here, and outlives the temporary Watcher that refers to it.
  return Watcher(image).Run();
}

}  // namespace mirel::host
