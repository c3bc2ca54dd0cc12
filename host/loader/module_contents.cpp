/*
 * Lists, from a module's bytes and without loading it, the libraries it asks for, the code that
 * runs on loading or unloading, and the sections that stay writable. ReadModuleContents picks
 * ReadElf or ReadPe by the first bytes, and both read through a Reader that keeps the first
 * failure in the result's `problem`. That string doubles as the failure flag, and well_formed is
 * derived from it at the end. Entries gathered before a failure stay in the lists, so a result
 * that is not well formed may be incomplete. IsSystemLibrary stands apart and classifies a single
 * import name.
 */
#include "module_contents.h"

#include <cstring>
#include <limits>
#include <utility>

#include "platform_files.h"

namespace mirel::host {
namespace {

// Bounds on what a file may list, far beyond any real module's, so that a
// hostile file costs time in proportion to its size, not its square.
constexpr uint64_t kLongestName = 4096;
// Applies separately to DT_NEEDED entries, imported DLLs, delay-loaded DLLs and TLS callbacks. The
// messages spell out 4096, so they must change with it.
constexpr size_t kMostEntries = 4096;

// Little-endian reads that check the range first; the first range that does
// not fit is the file's fault, named in `problem`, and every read after it
// gives 0.
class Reader {
 public:
  // Borrows both pointers, which must outlive the Reader. `problem` has to start empty, because
  // any text in it counts as a failure.
  Reader(const unsigned char *data, size_t size, std::string *problem)
      : data_(data), size_(size), problem_(problem) {}

  uint64_t size() const { return size_; }
  bool failed() const { return !problem_->empty(); }

  // Subtracts instead of adding, as offset + length could wrap. With 100 bytes, offset 90 and
  // length 20 fail because 20 > 10. An empty range at the very end fits.
  bool Fits(uint64_t offset, uint64_t length, const std::string &what) {
    if (offset <= size_ && length <= size_ - offset) return true;
    Fail(what + " lies outside the file");
    return false;
  }
  // The first reason is kept, so a caller may report a broader one after a failed Text without
  // hiding the exact cause.
  void Fail(const std::string &why) {
    if (problem_->empty()) *problem_ = why;
  }

  // `bytes` (1 to 8) at `offset`, which the caller has checked fits.
  uint64_t At(uint64_t offset, int bytes) const {
    // Goes from the highest byte down, so the byte at the lowest address ends up lowest: 34 12
    // gives 0x12, then 0x1234.
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
      v = (v << 8) | data_[offset + static_cast<uint64_t>(i)];
    }
    return v;
  }
  // A range that does not fit gives 0, which can also be a real value, so the caller has to ask
  // failed() to tell the two apart.
  uint64_t Read(uint64_t offset, int bytes, const std::string &what) {
    return Fits(offset, static_cast<uint64_t>(bytes), what) ? At(offset, bytes)
                                                            : 0;
  }
  // The NUL-terminated text at `offset`, which must end before `end`.
  bool Text(uint64_t offset, uint64_t end, const std::string &what,
            std::string *out) {
    // The limit is first cut to the file's size, so a table claiming to go further cannot lead the
    // scan outside the data.
    if (end > size_) end = size_;
    // The test offset < end keeps the subtraction from wrapping. If it is false the loop below
    // does not run and the text is refused.
    const bool capped = offset < end && end - offset > kLongestName;
    if (capped) end = offset + kLongestName;
    for (uint64_t i = offset; i < end; ++i) {
      if (data_[i] == 0) {
        // `out` is written only when the terminator is found, and without that terminator.
        out->assign(reinterpret_cast<const char *>(data_ + offset),
                    static_cast<size_t>(i - offset));
        return true;
      }
    }
    Fail(what + (capped ? " is longer than 4096 bytes"
                        : " runs past its table or the file"));
    return false;
  }

 private:
  const unsigned char *data_;
  // 64 bits wide even where size_t is not, so comparisons with offsets from the file never narrow
  // them.
  uint64_t size_;
  std::string *problem_;
};

// Adds digits at the front, lowest first. The loop runs at least once, so 0 gives "0x0" and not a
// bare prefix.
std::string Hex(uint64_t v) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kDigits[v & 0xf]);
    v >>= 4;
  } while (v != 0);
  return "0x" + out;
}

// Names as the file spells them, but with any byte that is not printable
// ASCII shown as \xNN, so that a hostile name cannot reach a terminal.
std::string Printable(const std::string &name) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so a name that literally contains "\x41" cannot be
    // confused with an escaped byte.
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      out += c;
    } else {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xf];
    }
  }
  return out;
}

std::string Counted(uint64_t n, const char *one, const char *many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// ELF -----------------------------------------------------------------------

struct Segment {
  // Holds either ELF class, with 32-bit fields widened. memsz can exceed filesz; the difference is
  // memory the loader fills with zeros and the file does not hold.
  uint32_t type = 0, flags = 0;
  uint64_t offset = 0, vaddr = 0, filesz = 0, memsz = 0;
};

// The program header types used below; other types are kept in the list but not acted on.
constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtGnuRelro = 0x6474e552;

// The file offset of `length` bytes at address `vaddr`, if a loadable
// segment holds them in the file.
bool ElfOffset(const std::vector<Segment> &segments, uint64_t vaddr,
               uint64_t length, uint64_t *offset) {
  // Uses filesz, not memsz, as the zero-filled tail has no place in the file. For a segment at
  // 0x2000 with file offset 0x1000, address 0x2100 gives 0x1100. The range found lies inside the
  // file because ReadElf checks loadable segments before calling this.
  for (const Segment &s : segments) {
    if (s.type != kPtLoad || vaddr < s.vaddr) continue;
    const uint64_t into = vaddr - s.vaddr;
    if (into <= s.filesz && length <= s.filesz - into) {
      *offset = s.offset + into;
      return true;
    }
  }
  return false;
}

// Expects the first 16 bytes to be present, which ReadModuleContents checks. Works in order:
// header, segments, dynamic section, then writable sections, where the segments are needed again
// to find the RELRO ranges.
void ReadElf(Reader &r, ModuleContents *out) {
  // Class and byte order come first because the header's size and the place of its fields depend
  // on them.
  const uint64_t bits = r.At(4, 1);
  if (bits != 1 && bits != 2) return r.Fail("an ELF file of unknown class");
  if (r.At(5, 1) != 1) return r.Fail("a big-endian ELF file");
  const bool is64 = bits == 2;
  const int word = is64 ? 8 : 4;
  // One check for the whole header, after which its fields can be read with At, which does no
  // checking.
  if (!r.Fits(0, is64 ? 64 : 52, "the ELF header")) return;
  const uint64_t phoff = r.At(is64 ? 32 : 28, word);
  const uint64_t shoff = r.At(is64 ? 40 : 32, word);
  const uint64_t phentsize = r.At(is64 ? 54 : 42, 2);
  const uint64_t phnum = r.At(is64 ? 56 : 44, 2);
  const uint64_t shentsize = r.At(is64 ? 58 : 46, 2);
  const uint64_t shnum = r.At(is64 ? 60 : 48, 2);
  const uint64_t shstrndx = r.At(is64 ? 62 : 50, 2);

  std::vector<Segment> segments;
  if (phnum != 0) {
    // Smaller entries would let the field reads below run past the table checked on the next
    // lines. Larger ones are accepted and stepped over.
    if (phentsize < (is64 ? 56U : 32U)) {
      return r.Fail("program headers of " + std::to_string(phentsize) +
                    " bytes");
    }
    if (!r.Fits(phoff, phentsize * phnum, "the program header table")) return;
  }
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint64_t ph = phoff + i * phentsize;
    Segment s;
    s.type = static_cast<uint32_t>(r.At(ph, 4));
    // The flags are the field that moves: they follow the type in 64-bit headers but come after
    // the sizes in 32-bit ones.
    s.flags = static_cast<uint32_t>(r.At(ph + (is64 ? 4 : 24), 4));
    s.offset = r.At(ph + (is64 ? 8 : 4), word);
    s.vaddr = r.At(ph + (is64 ? 16 : 8), word);
    s.filesz = r.At(ph + (is64 ? 32 : 16), word);
    s.memsz = r.At(ph + (is64 ? 40 : 20), word);
    // Limited to the two types whose file ranges are used later; for RELRO, only the address range
    // matters.
    if ((s.type == kPtLoad || s.type == kPtDynamic) &&
        !r.Fits(s.offset, s.filesz, "segment " + std::to_string(i))) {
      return;
    }
    // Every header is kept, whatever its type, so a position in this list is also the program
    // header's index, as used in "segment N" below.
    segments.push_back(s);
  }

  // The dynamic section: what is needed, and what runs.
  for (const Segment &dyn : segments) {
    if (dyn.type != kPtDynamic) continue;
    std::vector<uint64_t> needed;
    uint64_t strtab = 0, strsz = 0, init_array = 0, fini_array = 0,
             preinit_array = 0;
    bool has_strtab = false;
    // An entry is a tag and a value of one word each: 16 bytes in a 64-bit file, 8 in a 32-bit
    // one.
    const uint64_t entry_size = 2 * static_cast<uint64_t>(word);
    // The segment was checked to lie in the file, so these sums cannot wrap and the reads can go
    // unchecked. An incomplete entry at the end is ignored.
    for (uint64_t at = dyn.offset; at + entry_size <= dyn.offset + dyn.filesz;
         at += entry_size) {
      const uint64_t tag = r.At(at, word), value = r.At(at + word, word);
      if (tag == 0) break;  // DT_NULL
      switch (tag) {
        case 1:  // DT_NEEDED
          // Tested before adding, so exactly 4096 entries are still accepted.
          if (needed.size() == kMostEntries) {
            return r.Fail("more than 4096 DT_NEEDED entries");
          }
          // Just the offset is stored: the string table's address may come in a later entry, so
          // names are resolved after the loop.
          needed.push_back(value);
          break;
        // DT_STRTAB is an address in memory, not a file offset, and goes through ElfOffset below;
        // tag 10 is the table's size in bytes.
        case 5: strtab = value, has_strtab = true; break;
        case 10: strsz = value; break;
        case 12:
          if (value != 0) out->code_at_load.push_back("DT_INIT");
          break;
        case 13:
          if (value != 0) out->code_at_load.push_back("DT_FINI");
          break;
        // The tag gives the array's size in bytes, so dividing by the word size gives the number
        // of pointers: 24 / 8 is 3.
        case 27: init_array = value / word; break;     // DT_INIT_ARRAYSZ
        case 28: fini_array = value / word; break;     // DT_FINI_ARRAYSZ
        case 33: preinit_array = value / word; break;  // DT_PREINIT_ARRAYSZ
        default: break;
      }
    }
    if (preinit_array != 0) {
      out->code_at_load.push_back(
          Counted(preinit_array, "pre-initialiser", "pre-initialisers") +
          " (DT_PREINIT_ARRAY)");
    }
    if (init_array != 0) {
      out->code_at_load.push_back(
          Counted(init_array, "constructor", "constructors") +
          " (DT_INIT_ARRAY)");
    }
    if (fini_array != 0) {
      out->code_at_load.push_back(
          Counted(fini_array, "destructor", "destructors") +
          " (DT_FINI_ARRAY)");
    }
    uint64_t strings = 0;
    // The string table is required only if there are names to look up. ElfOffset also demands that
    // all strsz bytes lie in one loadable segment.
    if (!needed.empty() &&
        (!has_strtab || !ElfOffset(segments, strtab, strsz, &strings))) {
      return r.Fail("the dynamic string table lies outside the file");
    }
    for (const uint64_t name : needed) {
      std::string text;
      // Comparing with strsz before adding keeps the start inside the table, and the table's end
      // bounds the scan. If Text has already given a reason, the message below changes nothing.
      if (name >= strsz ||
          !r.Text(strings + name, strings + strsz, "a DT_NEEDED name", &text)) {
        return r.Fail("a DT_NEEDED name lies outside the string table");
      }
      out->imports.push_back(Printable(text));
    }
  }

  // Writable sections, less those RELRO makes read-only after relocation;
  // a file without section headers is judged by its segments.
  auto in_relro = [&segments](uint64_t addr, uint64_t size) {
    // The whole range must be covered. With RELRO at 0x3000 of size 0x1000, a section at 0x3f00 of
    // size 0x200 is not, since only 0x100 bytes remain.
    for (const Segment &s : segments) {
      if (s.type == kPtGnuRelro && addr >= s.vaddr &&
          addr - s.vaddr <= s.memsz && size <= s.memsz - (addr - s.vaddr)) {
        return true;
      }
    }
    return false;
  };
  if (shnum == 0) {
    for (size_t i = 0; i < segments.size(); ++i) {
      const Segment &s = segments[i];
      // A segment that RELRO covers only in part is still listed, because some of it stays
      // writable.
      if (s.type != kPtLoad || (s.flags & 2) == 0 ||  // PF_W
          in_relro(s.vaddr, s.memsz)) {
        continue;
      }
      const std::string name = "segment " + std::to_string(i);
      out->writable_sections.push_back(name);
      if ((s.flags & 1) != 0) out->writable_executable_sections.push_back(name);
    }
    return;
  }
  // Guards the fixed field offsets used on each section header, as the size check on program
  // headers does.
  if (shentsize < (is64 ? 64U : 40U)) {
    return r.Fail("section headers of " + std::to_string(shentsize) + " bytes");
  }
  if (!r.Fits(shoff, shentsize * shnum, "the section header table")) return;
  // The index must lie inside the table just checked, as the name table's own header is read from
  // there without a further check.
  if (shstrndx >= shnum) return r.Fail("no section name table");
  const uint64_t names_header = shoff + shstrndx * shentsize;
  const uint64_t names_at = r.At(names_header + (is64 ? 24 : 16), word);
  const uint64_t names_size = r.At(names_header + (is64 ? 32 : 20), word);
  if (!r.Fits(names_at, names_size, "the section name table")) return;
  for (uint64_t i = 0; i < shnum; ++i) {
    const uint64_t sh = shoff + i * shentsize;
    const uint64_t flags = r.At(sh + 8, word);
    const uint64_t addr = r.At(sh + (is64 ? 16 : 12), word);
    const uint64_t size = r.At(sh + (is64 ? 32 : 20), word);
    constexpr uint64_t kWrite = 1, kAlloc = 2, kExec = 4;
    // Both bits are needed: a section without the alloc flag takes up no memory at run time, so
    // whether it is marked writable does not matter.
    if ((flags & (kWrite | kAlloc)) != (kWrite | kAlloc) ||
        in_relro(addr, size)) {
      continue;
    }
    const uint64_t name = r.At(sh, 4);
    std::string text;
    // The same guard as for DT_NEEDED: the offset is compared first, and the table's end bounds
    // the scan.
    if (name >= names_size || !r.Text(names_at + name, names_at + names_size,
                                      "a section name", &text)) {
      return r.Fail("a section name lies outside the section name table");
    }
    text = Printable(text);
    out->writable_sections.push_back(text);
    // The writable and executable list is a subset of the writable one, so such a section appears
    // in both.
    if ((flags & kExec) != 0) out->writable_executable_sections.push_back(text);
  }
}

// PE ------------------------------------------------------------------------

struct Section {
  // `va` is relative to the image base and raw_at is a file offset; Locate converts from the first
  // to the second.
  std::string name;
  uint64_t va = 0, raw_size = 0, raw_at = 0;
  uint32_t characteristics = 0;
};

class PeImage {
 public:
  // Keeps a reference to the Reader, so failures met here end up in the same `problem`.
  // header_size is needed for addresses that come before the sections.
  PeImage(Reader &r, std::vector<Section> sections, uint64_t header_size)
      : r_(r), sections_(std::move(sections)), header_size_(header_size) {}

  // Where the file holds `length` bytes at `rva`, and how far the bytes of
  // their section go on after them.
  bool Locate(uint64_t rva, uint64_t length, uint64_t *offset,
              uint64_t *end) const {
    // For a section at RVA 0x1000 with 0x600 bytes at file offset 0x400, RVA 0x1200 gives offset
    // 0x600 and end 0xa00. Memory beyond raw_size is not in the file and is not found. ReadPe has
    // already checked that non-empty sections fit.
    for (const Section &s : sections_) {
      if (rva < s.va) continue;
      const uint64_t into = rva - s.va;
      if (into <= s.raw_size && length <= s.raw_size - into) {
        *offset = s.raw_at + into;
        *end = s.raw_at + s.raw_size;
        return true;
      }
    }
    // The headers are mapped at the start of the image, so there an RVA equals its file offset.
    // header_size_ comes straight from the file and is therefore compared with the real size here.
    if (rva <= header_size_ && length <= header_size_ - rva &&
        header_size_ <= r_.size()) {
      *offset = rva;
      *end = header_size_;
      return true;
    }
    return false;
  }
  // Returns success apart from the value, because the loops in ReadPe treat a 0 that was really
  // read as the end of a list.
  bool Read(uint64_t rva, int bytes, const std::string &what, uint64_t *out) {
    uint64_t offset = 0, end = 0;
    if (!Locate(rva, static_cast<uint64_t>(bytes), &offset, &end)) {
      r_.Fail(what + " lies outside the file");
      return false;
    }
    *out = r_.At(offset, bytes);
    return true;
  }
  bool Text(uint64_t rva, const std::string &what, std::string *out) {
    uint64_t offset = 0, end = 0;
    // Only the first byte is located; the scan is then bounded by the end of the section or
    // headers that hold it.
    if (!Locate(rva, 1, &offset, &end)) {
      r_.Fail(what + " lies outside the file");
      return false;
    }
    return r_.Text(offset, end, what, out);
  }

 private:
  Reader &r_;
  std::vector<Section> sections_;
  uint64_t header_size_;
};

// Reads the headers and the section table first, since the import, delay-load and TLS directories
// are given as RVAs that cannot be found without the sections.
void ReadPe(Reader &r, ModuleContents *out) {
  // Uses the checked Read, as the caller has seen no more than the first two bytes.
  const uint64_t pe = r.Read(0x3c, 4, "the DOS header");
  if (r.failed()) return;
  if (!r.Fits(pe, 24, "the PE header")) return;
  if (r.At(pe, 4) != 0x4550) return r.Fail("no PE signature");  // "PE\0\0"
  const uint64_t coff = pe + 4;
  const uint64_t sections = r.At(coff + 2, 2);
  const uint64_t symbols_at = r.At(coff + 8, 4);
  const uint64_t symbols = r.At(coff + 12, 4);
  const uint64_t optional_size = r.At(coff + 16, 2);
  const uint64_t opt = coff + 20;
  // Checked whole, so that the field reads below need only the minimum size tested against
  // directories_at.
  if (!r.Fits(opt, optional_size, "the optional header")) return;
  const uint64_t magic = optional_size >= 2 ? r.At(opt, 2) : 0;
  if (magic != 0x10b && magic != 0x20b) {
    return r.Fail("an optional header that is neither PE32 nor PE32+");
  }
  const bool plus = magic == 0x20b;
  // The directories follow the fixed fields, which are longer in PE32+ because some of them are 8
  // bytes wide.
  const uint64_t directories_at = plus ? 112 : 96;
  if (optional_size < directories_at) {
    return r.Fail("an optional header of " + std::to_string(optional_size) +
                  " bytes");
  }
  const uint64_t entry = r.At(opt + 16, 4);
  const uint64_t image_base = plus ? r.At(opt + 24, 8) : r.At(opt + 28, 4);
  const uint64_t header_size = r.At(opt + 60, 4);
  // The count is the last fixed field, in the four bytes just before the directories: offset 108
  // in PE32+, 92 in PE32.
  const uint64_t directory_count = r.At(opt + directories_at - 4, 4);
  // Gives a directory's RVA, or 0 if it is absent, beyond the stated count or outside the optional
  // header. In PE32+, directory 1 sits at 112 + 8 = 120 and needs a header of at least 128 bytes.
  // The directory's own size field is not used.
  auto directory = [&](uint64_t i) -> uint64_t {
    const uint64_t at = directories_at + 8 * i;
    if (i >= directory_count || at + 8 > optional_size) return 0;
    return r.At(opt + at, 4);
  };

  // Section names longer than eight bytes are "/N", N an offset into the
  // string table after the COFF symbols.
  const uint64_t table = opt + optional_size;
  if (!r.Fits(table, 40 * sections, "the section table")) return;
  // Symbol records are 18 bytes each and the string table follows them directly: with 10 symbols
  // at 4096 it starts at 4276.
  const uint64_t strings = symbols_at + 18 * symbols;
  std::vector<Section> list;
  for (uint64_t i = 0; i < sections; ++i) {
    const uint64_t sh = table + 40 * i;
    Section s;
    // The field is padded with NULs, but a name of exactly eight bytes has no terminator, hence
    // the limit on c.
    for (uint64_t c = 0; c < 8 && r.At(sh + c, 1) != 0; ++c) {
      s.name += static_cast<char>(r.At(sh + c, 1));
    }
    s.va = r.At(sh + 12, 4);
    s.raw_size = r.At(sh + 16, 4);
    s.raw_at = r.At(sh + 20, 4);
    s.characteristics = static_cast<uint32_t>(r.At(sh + 36, 4));
    // A section without data in the file, such as one for zeroed variables, may give any offset.
    if (s.raw_size != 0 &&
        !r.Fits(s.raw_at, s.raw_size, "the data of section " + s.name)) {
      return;
    }
    // With no symbol table there is no string table either, so the name stays as "/N". The field
    // leaves room for at most seven digits, so stoull cannot overflow.
    if (s.name.size() > 1 && s.name[0] == '/' && symbols_at != 0 &&
        s.name.find_first_not_of("0123456789", 1) == std::string::npos &&
        s.name.size() <= 8) {
      const uint64_t at = strings + std::stoull(s.name.substr(1));
      std::string full;
      // The string table's length is not read, so the name may run up to the end of the file,
      // within the 4096-byte cap in Text.
      if (!r.Fits(at, 1, "the name of section " + s.name) ||
          !r.Text(at, r.size(), "the name of section " + s.name, &full)) {
        return;
      }
      s.name = full;
    }
    // Escaping comes last so that it also covers a name fetched from the string table.
    s.name = Printable(s.name);
    list.push_back(s);
  }
  for (const Section &s : list) {
    if ((s.characteristics & 0x80000000U) == 0) continue;  // MEM_WRITE
    out->writable_sections.push_back(s.name);
    if ((s.characteristics & 0x20000000U) != 0) {  // MEM_EXECUTE
      out->writable_executable_sections.push_back(s.name);
    }
  }
  PeImage image(r, list, header_size);

  // An entry point of 0 means the module has none, as is usual for DLLs that hold only resources.
  if (entry != 0)
    out->code_at_load.push_back("entry point at RVA " + Hex(entry));

  // The import directory: 20-byte descriptors up to one of zeros.
  if (const uint64_t imports = directory(1); imports != 0) {
    // The list has no stated length. It ends at the zero descriptor, at a read outside the
    // section, or at the entry limit, whichever comes first.
    for (uint64_t at = imports;; at += 20) {
      uint64_t name = 0, thunks = 0;
      // Offset 12 holds the RVA of the DLL's name and offset 16 that of its address table; both
      // must be 0 to end the list.
      if (!image.Read(at + 12, 4, "the import directory", &name) ||
          !image.Read(at + 16, 4, "the import directory", &thunks)) {
        return;
      }
      if (name == 0 && thunks == 0) break;
      if (out->imports.size() == kMostEntries) {
        return r.Fail("more than 4096 imported DLLs");
      }
      std::string text;
      if (!image.Text(name, "an imported DLL's name", &text)) return;
      out->imports.push_back(Printable(text));
    }
  }
  // Delay-load descriptors, 32 bytes each; names are addresses unless bit 0
  // of the attributes says they are RVAs (all but the oldest linkers).
  if (const uint64_t delayed = directory(13); delayed != 0) {
    for (uint64_t at = delayed;; at += 32) {
      uint64_t attributes = 0, name = 0;
      if (!image.Read(at, 4, "the delay-load directory", &attributes) ||
          !image.Read(at + 4, 4, "the delay-load directory", &name)) {
        return;
      }
      // Has to be tested before the base is subtracted, or the closing zero would no longer look
      // like one.
      if (name == 0) break;
      // With image base 0x10000000, address 0x10002040 becomes RVA 0x2040. An address below the
      // base wraps to a huge value, which Locate does not find, so it is reported as a failure.
      if ((attributes & 1) == 0) name -= image_base;
      if (out->delay_loaded_imports.size() == kMostEntries) {
        return r.Fail("more than 4096 delay-loaded DLLs");
      }
      std::string text;
      if (!image.Text(name, "a delay-loaded DLL's name", &text)) return;
      out->delay_loaded_imports.push_back(Printable(text));
    }
  }
  // The TLS directory's callback list: addresses up to a null one.
  if (const uint64_t tls = directory(9); tls != 0) {
    const int word = plus ? 8 : 4;
    uint64_t callbacks = 0;
    // The callback list is the fourth pointer-sized field, at offset 24 in PE32+ and 12 in PE32.
    if (!image.Read(tls + 3 * static_cast<uint64_t>(word), word,
                    "the TLS directory", &callbacks)) {
      return;
    }
    uint64_t count = 0;
    if (callbacks != 0) {
      // Compared before subtracting, to give a clear message instead of a wrapped address.
      if (callbacks < image_base) {
        return r.Fail("a TLS callback list below the image base");
      }
      for (uint64_t at = callbacks - image_base;; at += word) {
        uint64_t callback = 0;
        if (!image.Read(at, word, "the TLS callback list", &callback)) return;
        if (callback == 0) break;
        // Counts first and compares afterwards, so 4096 callbacks pass and the next one fails.
        if (++count > kMostEntries) {
          return r.Fail("more than 4096 TLS callbacks");
        }
      }
    }
    if (count != 0) {
      out->code_at_load.push_back(
          Counted(count, "TLS callback", "TLS callbacks"));
    }
  }
}

}  // namespace

// The Reader writes into out.problem, so `out` is made first. Each signature test checks the size
// before touching the data, so empty input falls through to the last branch.
ModuleContents ReadModuleContents(const unsigned char *data, size_t size) {
  ModuleContents out;
  out.size = size;
  Reader r(data, size, &out.problem);
  if (size >= 4 && std::memcmp(data,
                               "\x7f"
                               "ELF",
                               4) == 0) {
    out.format = BinaryFormat::kElf;
    // ReadElf reads the class and byte order unchecked, so the 16 identification bytes are
    // verified here.
    if (r.Fits(0, 16, "the ELF header")) ReadElf(r, &out);
  } else if (size >= 2 && data[0] == 'M' && data[1] == 'Z') {
    out.format = BinaryFormat::kPe;
    ReadPe(r, &out);
  } else {
    r.Fail("neither ELF nor PE");
  }
  out.well_formed = out.problem.empty();
  return out;
}

// Puts no limit on the file's size and holds it in memory as a whole. If reading fails, just
// `problem` is filled in and the other fields keep their defaults.
ModuleContents ReadModuleContents(const std::string &path) {
  std::vector<unsigned char> bytes;
  const std::string error =
      ReadWholeFile(path, std::numeric_limits<size_t>::max(), &bytes);
  if (!error.empty()) {
    ModuleContents out;
    out.problem = error;
    return out;
  }
  return ReadModuleContents(bytes.data(), bytes.size());
}

namespace {

// Changes ASCII letters only, whatever the locale, and leaves bytes above 0x7f as they are.
std::string Lower(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool StartsWith(const std::string &text, const char *prefix) {
  // compare stops at the end of a shorter text, which then differs from the prefix, so short names
  // need no separate check.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// DLL names are compared without regard to case, ELF names exactly. An unknown format gives false.
bool IsSystemLibrary(BinaryFormat format, const std::string &name) {
  if (format == BinaryFormat::kPe) {
    // DLLs of Windows itself; the CRT's API sets lead to ucrtbase.dll.
    static const char *const kWindows[] = {
        "kernel32.dll", "kernelbase.dll", "ntdll.dll",    "user32.dll",
        "gdi32.dll",    "advapi32.dll",   "shell32.dll",  "shlwapi.dll",
        "ole32.dll",    "oleaut32.dll",   "ws2_32.dll",   "bcrypt.dll",
        "crypt32.dll",  "secur32.dll",    "version.dll",  "winmm.dll",
        "userenv.dll",  "imm32.dll",      "comctl32.dll", "comdlg32.dll",
        "psapi.dll",    "setupapi.dll",   "dwmapi.dll",   "uxtheme.dll"};
    const std::string dll = Lower(name);
    // Must stand before the next test, whose shorter prefix "api-ms-win-" would also match these
    // names and answer true.
    if (StartsWith(dll, "api-ms-win-crt-")) return false;
    if (StartsWith(dll, "api-ms-win-") || StartsWith(dll, "ext-ms-win-")) {
      return true;
    }
    for (const char *system : kWindows) {
      if (dll == system) return true;
    }
    return false;
  }
  if (format == BinaryFormat::kElf) {
    // The C library and the parts glibc once kept apart from it, by the
    // soname the dynamic linker looks up; a path is a file of its own.
    static const char *const kLinux[] = {
        "libc.so.",  "libm.so.",    "libdl.so.", "libpthread.so.",
        "librt.so.", "libmvec.so.", "ld-linux"};
    if (name.find('/') != std::string::npos) return false;
    for (const char *system : kLinux) {
      // Prefixes leave the version open: "libc.so.6" matches "libc.so.", while "libcrypt.so.1"
      // does not. "ld-linux" has no ".so." because the architecture follows it, as in
      // "ld-linux-x86-64.so.2".
      if (StartsWith(name, system)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace mirel::host
