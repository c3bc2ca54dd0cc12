/*
 * Tells from a file's headers whether it is ELF or PE, for which machine, and whether its contents
 * are cut short. SniffBinary reads the first 64 bytes and hands them with the open stream to
 * SniffElf or SniffPe, which go back to that stream for the segment or section table; the helpers
 * share its position, so each seeks for itself. The resulting BinaryInfo can be compared with the
 * running process, put into words, or packed into a colon-separated text and parsed again.
 */
#include "binary_format.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace mirel::host {
namespace {

// Joins single bytes, so it works at any alignment and on hosts of either byte order.
uint16_t Le16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// The casts come before the shifts: a byte of 0x80 or more shifted left by 24 would not fit the
// int it is promoted to.
uint32_t Le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t Le64(const unsigned char *p) {
  return static_cast<uint64_t>(Le32(p)) |
         (static_cast<uint64_t>(Le32(p + 4)) << 32);
}

// Reads `size` bytes at `offset`, or returns false if the file is shorter.
bool ReadAt(std::ifstream &in, uint64_t offset, size_t size,
            std::vector<unsigned char> *out) {
  out->assign(size, 0);
  // An earlier short read leaves the stream's fail bits set, and every later read would then fail
  // too.
  in.clear();
  in.seekg(static_cast<std::streamoff>(offset));
  // read sets the fail bit when fewer than `size` bytes arrive, so a partial read counts as
  // failure.
  return static_cast<bool>(in.read(reinterpret_cast<char *>(out->data()),
                                   static_cast<std::streamsize>(size)));
}

// Leaves the position at the end of the file. If the size cannot be told it answers 0, against
// which no non-empty range fits.
uint64_t FileSize(std::ifstream &in) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::streamoff end = in.tellg();
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

// Whether every loadable segment's bytes lie inside the file. Also says
// whether the file names a program interpreter, which a position-independent
// executable does and a shared library does not, though both are ET_DYN.
bool ElfSegmentsFit(std::ifstream &in, const unsigned char *h, bool is64,
                    bool *has_interpreter) {
  const uint64_t size = FileSize(in);
  const uint64_t phoff = is64 ? Le64(h + 32) : Le32(h + 28);
  const uint16_t phentsize = Le16(h + (is64 ? 54 : 42));
  const uint16_t phnum = Le16(h + (is64 ? 56 : 44));
  // Without program headers there is no segment that could be cut off.
  if (phnum == 0) return true;
  // A shorter entry would let the fixed field offsets below read past the table. Longer entries
  // are fine, because the loop steps by phentsize.
  if (phentsize < (is64 ? 56 : 32)) return false;
  std::vector<unsigned char> table;
  // phoff is compared with the size first, since a huge 64-bit value could turn negative when
  // ReadAt casts it to a stream offset.
  if (phoff > size || !ReadAt(in, phoff, size_t{phentsize} * phnum, &table)) {
    return false;
  }
  for (size_t i = 0; i < phnum; ++i) {
    const unsigned char *ph = table.data() + i * phentsize;
    // Noted before the next line skips everything that is not loadable.
    if (Le32(ph) == 3) *has_interpreter = true;  // PT_INTERP
    if (Le32(ph) != 1) continue;                 // PT_LOAD only
    const uint64_t offset = is64 ? Le64(ph + 8) : Le32(ph + 4);
    const uint64_t filesz = is64 ? Le64(ph + 32) : Le32(ph + 16);
    // Subtracts rather than adds, as offset + filesz could wrap around in 64 bits. In a file of
    // 1000 bytes, offset 900 with filesz 200 fails because 200 > 100.
    if (offset > size || filesz > size - offset) return false;
  }
  return true;
}

// Whether every section's raw data lies inside the file.
bool PeSectionsFit(std::ifstream &in, uint64_t pe_offset,
                   const unsigned char *pe) {
  const uint64_t size = FileSize(in);
  const uint16_t sections = Le16(pe + 6);
  const uint16_t optional_size = Le16(pe + 20);
  std::vector<unsigned char> table;
  // The section table follows the 4-byte signature, the 20-byte file header and the optional
  // header. With pe_offset 128 and an optional header of 240 bytes it starts at 392, with 40 bytes
  // per section.
  if (!ReadAt(in, pe_offset + 24 + optional_size, size_t{40} * sections,
              &table)) {
    return false;
  }
  for (size_t i = 0; i < sections; ++i) {
    const unsigned char *sh = table.data() + i * 40;
    const uint64_t raw_size = Le32(sh + 16);
    const uint64_t raw_at = Le32(sh + 20);
    if (raw_at > size || raw_size > size - raw_at) return false;
  }
  return true;
}

// An unlisted code gives kOther, not kUnknown: the file is a real ELF, just for a machine not told
// apart here.
Machine ElfMachine(uint16_t e_machine) {
  switch (e_machine) {
    case 3: return Machine::kX86;
    case 62: return Machine::kX86_64;
    case 40: return Machine::kArm;
    case 183: return Machine::kArm64;
    default: return Machine::kOther;
  }
}

// Two ARM codes share one Machine value, so Describe and LoadableHere do not distinguish them.
Machine PeMachine(uint16_t machine) {
  switch (machine) {
    case 0x014c: return Machine::kX86;
    case 0x8664: return Machine::kX86_64;
    case 0x01c0:
    case 0x01c4: return Machine::kArm;
    case 0xaa64: return Machine::kArm64;
    default: return Machine::kOther;
  }
}

// `h` must hold the 64 bytes SniffBinary read, since fields up to offset 57 are used.
BinaryInfo SniffElf(std::ifstream &in, const unsigned char *h) {
  BinaryInfo info;
  info.format = BinaryFormat::kElf;
  // Byte 4 is the ELF class. A value other than 1 or 2 leaves the width at 0, and the header is
  // then read with the 32-bit layout.
  info.pointer_bits = h[4] == 1 ? 32 : h[4] == 2 ? 64 : 0;
  // Header fields are read little-endian; a big-endian file shows up as
  // another machine, which is what it is to an x86 host.
  const uint16_t e_type = Le16(h + 16);
  info.machine = h[5] == 1 ? ElfMachine(Le16(h + 18)) : Machine::kOther;
  bool has_interpreter = false;
  // Has to run before is_library is set, because this call fills in has_interpreter.
  info.truncated =
      !ElfSegmentsFit(in, h, info.pointer_bits == 64, &has_interpreter);
  info.is_library = e_type == 3 && !has_interpreter;  // ET_DYN
  return info;
}

BinaryInfo SniffPe(std::ifstream &in, const unsigned char *dos) {
  BinaryInfo info;
  // The four bytes at 0x3c end exactly at byte 64, the length of the block SniffBinary read.
  const uint32_t pe_offset = Le32(dos + 0x3c);
  // 26 bytes cover the signature (4), the file header (20) and the first two bytes of the optional
  // header, its magic.
  std::array<unsigned char, 26> pe{};
  in.clear();
  in.seekg(pe_offset);
  if (!in.read(reinterpret_cast<char *>(pe.data()), pe.size()) ||
      std::memcmp(pe.data(), "PE\0\0", 4) != 0) {
    return info;  // an MZ stub without a PE image: not something we load
  }
  // Set only once the signature has matched, so the early return above still says kUnknown.
  info.format = BinaryFormat::kPe;
  info.machine = PeMachine(Le16(pe.data() + 4));
  const uint16_t optional_magic = Le16(pe.data() + 24);
  // 0x10b marks PE32 and 0x20b PE32+; the width is taken from this, not from the machine code.
  info.pointer_bits = optional_magic == 0x10b   ? 32
                      : optional_magic == 0x20b ? 64
                                                : 0;
  info.is_library = (Le16(pe.data() + 22) & 0x2000) != 0;  // IMAGE_FILE_DLL
  info.truncated = !PeSectionsFit(in, pe_offset, pe.data());
  return info;
}

const char *MachineName(Machine m) {
  switch (m) {
    case Machine::kX86:
    case Machine::kX86_64: return "x86";  // the bit width is said apart
    case Machine::kArm: return "ARM";
    case Machine::kArm64: return "ARM64";
    case Machine::kOther: return "unfamiliar-machine";
    case Machine::kUnknown: break;
  }
  return "unknown-machine";
}

}  // namespace

BinaryInfo SniffBinary(const std::string &path) {
  // Opening a stream need not set errno, so a value left by some earlier call must not be mistaken
  // for the reason.
  errno = 0;
  // The path is taken as UTF-8, which matters on Windows, where the native encoding of paths
  // differs.
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  if (!in.is_open()) {
    BinaryInfo info;
    info.read_error = errno != 0 ? std::strerror(errno) : "cannot be opened";
    return info;
  }
  std::array<unsigned char, 64> head{};
  // A file shorter than 64 bytes is reported as unrecognised, with read_error left empty because
  // it could be opened.
  if (!in.read(reinterpret_cast<char *>(head.data()), head.size())) {
    return {};
  }
  // The literal is split because E is a hex digit: "\x7fELF" would be read as one longer escape.
  if (std::memcmp(head.data(),
                  "\x7f"
                  "ELF",
                  4) == 0) {
    return SniffElf(in, head.data());
  }
  if (head[0] == 'M' && head[1] == 'Z') {
    return SniffPe(in, head.data());
  }
  return {};
}

// Settled by the compiler's target macros, so it describes the build and not the processor: a
// 32-bit program on a 64-bit system says 32. Targets other than Windows count as ELF.
BinaryInfo ThisProcess() {
  BinaryInfo info;
#if defined(_WIN32)
  info.format = BinaryFormat::kPe;
#else
  info.format = BinaryFormat::kElf;
#endif
#if defined(__x86_64__) || defined(_M_X64)
  info.machine = Machine::kX86_64;
#elif defined(__i386__) || defined(_M_IX86)
  info.machine = Machine::kX86;
#elif defined(__aarch64__) || defined(_M_ARM64)
  info.machine = Machine::kArm64;
#elif defined(__arm__) || defined(_M_ARM)
  info.machine = Machine::kArm;
#else
  info.machine = Machine::kOther;
#endif
  info.pointer_bits = static_cast<int>(sizeof(void *) * 8);
  info.is_library = false;
  return info;
}

// Gives, for example, "64-bit x86 ELF shared object". The width is left out when it is 0, and
// truncated and read_error are not mentioned.
std::string Describe(const BinaryInfo &info) {
  if (info.format == BinaryFormat::kUnknown) {
    return "not an ELF or PE binary";
  }
  std::string text;
  if (info.pointer_bits != 0) {
    text += std::to_string(info.pointer_bits) + "-bit ";
  }
  text += MachineName(info.machine);
  if (info.format == BinaryFormat::kPe) {
    text += info.is_library ? " Windows DLL" : " Windows executable";
  } else {
    text += info.is_library ? " ELF shared object" : " ELF executable";
  }
  return text;
}

namespace {

// Holds the enum value as an int so that the same two lookup templates serve both tables.
struct Named {
  const char *name;
  int value;
};
// These words are the encoded form. NameOf and ValueOf read the same tables, so a new enumerator
// needs a row here or it will be encoded as "unknown".
const Named kFormats[] = {{"unknown", static_cast<int>(BinaryFormat::kUnknown)},
                          {"elf", static_cast<int>(BinaryFormat::kElf)},
                          {"pe", static_cast<int>(BinaryFormat::kPe)}};
const Named kMachines[] = {{"unknown", static_cast<int>(Machine::kUnknown)},
                           {"x86", static_cast<int>(Machine::kX86)},
                           {"x86_64", static_cast<int>(Machine::kX86_64)},
                           {"arm", static_cast<int>(Machine::kArm)},
                           {"arm64", static_cast<int>(Machine::kArm64)},
                           {"other", static_cast<int>(Machine::kOther)}};

template <size_t N>
const char *NameOf(const Named (&table)[N], int value) {
  for (const Named &n : table) {
    if (n.value == value) return n.name;
  }
  return "unknown";
}

// Matches exactly, case included, and leaves *value alone when nothing matches.
template <size_t N>
bool ValueOf(const Named (&table)[N], const std::string &name, int *value) {
  for (const Named &n : table) {
    if (name == n.name) {
      *value = n.value;
      return true;
    }
  }
  return false;
}

}  // namespace

// A cut-off 32-bit program gives "pe:x86:32:program:truncated". read_error is not carried across.
std::string EncodeBinaryInfo(const BinaryInfo &info) {
  return std::string(NameOf(kFormats, static_cast<int>(info.format))) + ":" +
         NameOf(kMachines, static_cast<int>(info.machine)) + ":" +
         std::to_string(info.pointer_bits) + ":" +
         (info.is_library ? "library" : "program") +
         (info.truncated ? ":truncated" : "");
}

// Fills a local copy and assigns *info at the very end, so a refused text leaves the caller's
// value unchanged.
bool DecodeBinaryInfo(const std::string &text, BinaryInfo *info) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t colon = text.find(':', start);
    // At the last part colon is npos, and the huge length makes substr take the rest. Adjacent
    // colons give an empty part, which the checks below refuse.
    parts.push_back(text.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() != 4 && !(parts.size() == 5 && parts[4] == "truncated")) {
    return false;
  }
  BinaryInfo out;
  int format = 0, machine = 0;
  if (!ValueOf(kFormats, parts[0], &format) ||
      !ValueOf(kMachines, parts[1], &machine)) {
    return false;
  }
  out.format = static_cast<BinaryFormat>(format);
  out.machine = static_cast<Machine>(machine);
  // Comparing with the three permitted words first means stoi cannot throw and that spellings such
  // as "064" are refused.
  if (parts[2] == "32" || parts[2] == "64" || parts[2] == "0") {
    out.pointer_bits = std::stoi(parts[2]);
  } else {
    return false;
  }
  if (parts[3] != "library" && parts[3] != "program") return false;
  out.is_library = parts[3] == "library";
  // The fifth part, if there is one, was checked above to be "truncated".
  out.truncated = parts.size() == 5;
  *info = out;
  return true;
}

// Compares format, machine and width only; is_library and truncated play no part, so a caller that
// cares must test them itself.
bool LoadableHere(const BinaryInfo &info) {
  const BinaryInfo self = ThisProcess();
  return info.format == self.format && info.machine == self.machine &&
         info.pointer_bits == self.pointer_bits;
}

}  // namespace mirel::host
