// Reading what a host takes on with a module from its file: the built
// modules as they are, small hand-made ELF and PE files that have each thing
// to find, and those files broken, which must come back malformed with the
// reason, never read past their end.
#include "module_contents.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "module_under_test.h"

namespace mirel::test {
namespace {

using Bytes = std::vector<unsigned char>;
using host::ModuleContents;
using host::ReadModuleContents;
using Names = std::vector<std::string>;

void Put(Bytes &b, size_t at, uint64_t value, int bytes) {
  if (b.size() < at + static_cast<size_t>(bytes)) b.resize(at + bytes);
  for (int i = 0; i < bytes; ++i) {
    b[at + static_cast<size_t>(i)] =
        static_cast<unsigned char>(value >> (8 * i));
  }
}

void PutText(Bytes &b, size_t at, const char *text) {
  const size_t n = std::strlen(text) + 1;
  if (b.size() < at + n) b.resize(at + n);
  std::memcpy(b.data() + at, text, n);
}

// Reads a copy of exactly the bytes given, so that a read past them is one
// past an allocation, which the sanitizer builds see.
ModuleContents Read(const Bytes &bytes, size_t size) {
  const std::unique_ptr<unsigned char[]> copy(new unsigned char[size + 1]);
  if (size != 0) std::memcpy(copy.get(), bytes.data(), size);
  return ReadModuleContents(copy.get(), size);
}
ModuleContents Read(const Bytes &bytes) { return Read(bytes, bytes.size()); }

// An ELF shared object without section headers: one loadable segment,
// writable and executable, that holds the whole file, and a dynamic
// section needing two libraries, with DT_INIT and two constructors.
struct ElfLayout {
  bool is64;
  int word() const { return is64 ? 8 : 4; }
  size_t ph() const { return is64 ? 64 : 52; }
  size_t phentsize() const { return is64 ? 56 : 32; }
  size_t dynamic() const { return ph() + 2 * phentsize(); }
  size_t strtab() const { return dynamic() + 16 * static_cast<size_t>(word()); }
  // The dynamic entries, in order: NEEDED, NEEDED, STRTAB, STRSZ, INIT,
  // INIT_ARRAYSZ, NULL.
  size_t entry(int i) const {
    return dynamic() + 2 * static_cast<size_t>(word() * i);
  }
  // A program header's field: p_offset of the second (PT_DYNAMIC) one.
  size_t dynamic_offset_field() const {
    return ph() + phentsize() + static_cast<size_t>(is64 ? 8 : 4);
  }
};

Bytes Elf(const ElfLayout &l) {
  const int w = l.word();
  Bytes b(l.strtab(), 0);
  std::memcpy(b.data(),
              "\x7f"
              "ELF",
              4);
  b[4] = l.is64 ? 2 : 1;
  b[5] = 1;  // little-endian
  b[6] = 1;
  Put(b, 16, 3, 2);  // ET_DYN
  Put(b, l.is64 ? 32 : 28, l.ph(), w);
  Put(b, l.is64 ? 54 : 42, l.phentsize(), 2);
  Put(b, l.is64 ? 56 : 44, 2, 2);
  const char strings[] = "\0libc.so.6\0libstdc++.so.6\0";
  const size_t strsz = sizeof strings;  // with its last NUL
  const size_t end = l.strtab() + strsz;
  b.resize(end);
  std::memcpy(b.data() + l.strtab(), strings, strsz);
  // PT_LOAD (flags RWX) at address 0, then PT_DYNAMIC.
  auto segment = [&](size_t at, uint32_t type, uint32_t flags, uint64_t offset,
                     uint64_t size) {
    Put(b, at, type, 4);
    Put(b, at + (l.is64 ? 4 : 24), flags, 4);
    Put(b, at + (l.is64 ? 8 : 4), offset, w);
    Put(b, at + (l.is64 ? 16 : 8), offset, w);  // vaddr == offset
    Put(b, at + (l.is64 ? 32 : 16), size, w);
    Put(b, at + (l.is64 ? 40 : 20), size, w);
  };
  segment(l.ph(), 1, 7, 0, end);
  segment(l.ph() + l.phentsize(), 2, 6, l.dynamic(),
          uint64_t{7} * 2 * static_cast<uint64_t>(w));  // seven entries
  const uint64_t dyn[][2] = {
      {1, 1},      {1, 11},    {5, l.strtab()},
      {10, strsz}, {12, 0x40}, {27, 2 * static_cast<uint64_t>(w)},
      {0, 0}};
  for (int i = 0; i < 7; ++i) {
    Put(b, l.entry(i), dyn[i][0], w);
    Put(b, l.entry(i) + w, dyn[i][1], w);
  }
  return b;
}

// A 32-bit PE DLL with one section, writable and executable, holding an
// import of KERNEL32.dll, a delay-load import of MirelHelper.dll and a TLS
// directory with one callback; and an entry point.
constexpr uint32_t kImageBase = 0x10000000, kSectionRva = 0x1000;
constexpr size_t kPe = 0x40, kOpt = kPe + 24, kSectionTable = kOpt + 224,
                 kRaw = 0x200;
// Where an RVA in the section is in the file.
constexpr size_t At(uint32_t rva) { return kRaw + (rva - kSectionRva); }
// Where the optional header holds data directory `i`.
constexpr size_t Directory(size_t i) { return kOpt + 96 + 8 * i; }
constexpr uint32_t kImports = 0x1000, kDelayed = 0x1040, kTls = 0x1080,
                   kCallbacks = 0x10a0, kNames = 0x1100;

Bytes Pe() {
  Bytes b(kRaw + 0x200, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put(b, 0x3c, kPe, 4);
  std::memcpy(b.data() + kPe, "PE\0\0", 4);
  Put(b, kPe + 4, 0x14c, 2);     // i386
  Put(b, kPe + 6, 1, 2);         // one section
  Put(b, kPe + 20, 224, 2);      // the optional header's size
  Put(b, kPe + 22, 0x2102, 2);   // a DLL
  Put(b, kOpt, 0x10b, 2);        // PE32
  Put(b, kOpt + 16, 0x1010, 4);  // the entry point
  Put(b, kOpt + 28, kImageBase, 4);
  Put(b, kOpt + 60, kRaw, 4);  // SizeOfHeaders
  Put(b, kOpt + 92, 16, 4);    // directories
  Put(b, Directory(1), kImports, 4);
  Put(b, Directory(9), kTls, 4);
  Put(b, Directory(13), kDelayed, 4);
  std::memcpy(b.data() + kSectionTable, ".text", 5);
  Put(b, kSectionTable + 8, 0x200, 4);  // virtual size
  Put(b, kSectionTable + 12, kSectionRva, 4);
  Put(b, kSectionTable + 16, 0x200, 4);  // raw size
  Put(b, kSectionTable + 20, kRaw, 4);
  Put(b, kSectionTable + 36, 0xe0000020, 4);  // code, RWX
  Put(b, At(kImports) + 12, kNames, 4);
  Put(b, At(kImports) + 16, kNames + 0x40, 4);
  Put(b, At(kDelayed), 1, 4);  // names are RVAs
  Put(b, At(kDelayed) + 4, kNames + 0x20, 4);
  Put(b, At(kTls) + 12, kImageBase + kCallbacks, 4);
  Put(b, At(kCallbacks), kImageBase + 0x1010, 4);
  PutText(b, At(kNames), "KERNEL32.dll");
  PutText(b, At(kNames + 0x20), "MirelHelper.dll");
  return b;
}

TEST(ModuleContentsTest, HandMadeFilesShowAllAHostTakesOn) {
  for (const bool is64 : {false, true}) {
    const ModuleContents c = Read(Elf({is64}));
    EXPECT_TRUE(c.well_formed) << c.problem;
    EXPECT_EQ(host::BinaryFormat::kElf, c.format);
    EXPECT_EQ((Names{"libc.so.6", "libstdc++.so.6"}), c.imports);
    EXPECT_EQ((Names{"DT_INIT", "2 constructors (DT_INIT_ARRAY)"}),
              c.code_at_load);
    EXPECT_EQ(Names{"segment 0"}, c.writable_sections);
    EXPECT_EQ(Names{"segment 0"}, c.writable_executable_sections);
  }
  const ModuleContents c = Read(Pe());
  EXPECT_TRUE(c.well_formed) << c.problem;
  EXPECT_EQ(host::BinaryFormat::kPe, c.format);
  EXPECT_EQ(Names{"KERNEL32.dll"}, c.imports);
  EXPECT_EQ(Names{"MirelHelper.dll"}, c.delay_loaded_imports);
  EXPECT_EQ((Names{"entry point at RVA 0x1010", "1 TLS callback"}),
            c.code_at_load);
  EXPECT_EQ(Names{".text"}, c.writable_sections);
  EXPECT_EQ(Names{".text"}, c.writable_executable_sections);
}

struct Malformed {
  const char *name;
  std::function<Bytes()> make;
  const char *problem;  // a part of what the reader says
};

std::ostream &operator<<(std::ostream &os, const Malformed &m) {
  return os << m.name;
}

Bytes Edited(Bytes b, size_t at, uint64_t value, int bytes) {
  Put(b, at, value, bytes);
  return b;
}

const ElfLayout kElf64{true}, kElf32{false};

const Malformed kMalformed[] = {
    {"empty", [] { return Bytes(); }, "neither ELF nor PE"},
    {"elf_magic_alone",
     [] {
       return Bytes{0x7f, 'E', 'L', 'F'};
     },
     "the ELF header lies outside the file"},
    {"elf64_header_cut",
     [] {
       Bytes b = Elf(kElf64);
       b.resize(40);
       return b;
     },
     "the ELF header lies outside the file"},
    {"elf_unknown_class", [] { return Edited(Elf(kElf64), 4, 3, 1); },
     "unknown class"},
    {"elf_big_endian", [] { return Edited(Elf(kElf32), 5, 2, 1); },
     "big-endian"},
    {"elf64_program_headers_past_the_end",
     [] { return Edited(Elf(kElf64), 32, 0xfffffffffffffff0u, 8); },
     "the program header table lies outside the file"},
    {"elf32_program_headers_past_the_end",
     [] { return Edited(Elf(kElf32), 28, 0xfffffff0u, 4); },
     "the program header table lies outside the file"},
    {"elf_short_program_headers", [] { return Edited(Elf(kElf64), 54, 8, 2); },
     "program headers of 8 bytes"},
    {"elf_dynamic_segment_past_the_end",
     [] {
       return Edited(Elf(kElf64), kElf64.dynamic_offset_field(), 1u << 20, 8);
     },
     "segment 1 lies outside the file"},
    {"elf_string_table_outside",
     [] { return Edited(Elf(kElf32), kElf32.entry(2) + 4, 0x7ffffff0, 4); },
     "the dynamic string table lies outside the file"},
    {"elf_needed_name_outside_its_table",
     [] { return Edited(Elf(kElf64), kElf64.entry(1) + 8, 4096, 8); },
     "a DT_NEEDED name lies outside the string table"},
    {"elf_section_headers_past_the_end",
     [] {
       Bytes b = Edited(Elf(kElf64), 40, 0xffffff00u, 8);  // e_shoff
       Put(b, 58, 64, 2);                                  // e_shentsize
       return Edited(b, 60, 3, 2);                         // e_shnum
     },
     "the section header table lies outside the file"},
    {"pe_header_past_the_end", [] { return Edited(Pe(), 0x3c, 0xfffffff0, 4); },
     "the PE header lies outside the file"},
    {"pe_dos_header_alone",
     [] {
       return Bytes{'M', 'Z', 0, 0};
     },
     "the DOS header lies outside the file"},
    {"pe_no_signature", [] { return Edited(Pe(), kPe, 0x4551, 4); },
     "no PE signature"},
    {"pe_optional_header_unknown", [] { return Edited(Pe(), kOpt, 0x107, 2); },
     "neither PE32 nor PE32+"},
    {"pe_optional_header_past_the_end",
     [] { return Edited(Pe(), kPe + 20, 0xfff0, 2); },
     "the optional header lies outside the file"},
    {"pe_section_data_past_the_end",
     [] { return Edited(Pe(), kSectionTable + 20, 0x7ffffff0, 4); },
     "the data of section .text lies outside the file"},
    {"pe_import_directory_outside",
     [] { return Edited(Pe(), Directory(1), 0x9000, 4); },
     "the import directory lies outside the file"},
    {"pe_import_name_outside",
     [] { return Edited(Pe(), At(kImports) + 12, 0x50000, 4); },
     "an imported DLL's name lies outside the file"},
    {"pe_import_name_runs_off_its_section",
     [] {
       Bytes b = Edited(Pe(), At(kImports) + 12, kSectionRva + 0x1ff, 4);
       return Edited(b, b.size() - 1, 'A', 1);
     },
     "an imported DLL's name runs past its table or the file"},
    {"pe_import_name_longer_than_any",
     [] {
       Bytes b = Pe();
       b.resize(kRaw + 0x2000, 'A');
       Put(b, kSectionTable + 8, 0x2000, 4);
       Put(b, kSectionTable + 16, 0x2000, 4);
       return Edited(b, At(kImports) + 12, kSectionRva + 0x400, 4);
     },
     "an imported DLL's name is longer than 4096 bytes"},
    {"pe_delay_load_name_outside",
     [] { return Edited(Pe(), At(kDelayed) + 4, 0x50000, 4); },
     "a delay-loaded DLL's name lies outside the file"},
    {"pe_tls_callbacks_below_the_image_base",
     [] { return Edited(Pe(), At(kTls) + 12, 0x1000, 4); },
     "a TLS callback list below the image base"},
    {"pe_tls_callbacks_outside",
     [] { return Edited(Pe(), At(kTls) + 12, kImageBase + 0x70000, 4); },
     "the TLS callback list lies outside the file"},
};

class MalformedModuleTest : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedModuleTest, IsReportedWithItsReason) {
  const ModuleContents c = Read(GetParam().make());
  EXPECT_FALSE(c.well_formed);
  EXPECT_NE(std::string::npos, c.problem.find(GetParam().problem)) << c.problem;
}

INSTANTIATE_TEST_SUITE_P(Cases, MalformedModuleTest,
                         ::testing::ValuesIn(kMalformed),
                         [](const auto &info) { return info.param.name; });

// Every file cut short anywhere: what lies past the cut is in the file's
// tables, so the reader must notice, and read nothing of what is gone.
TEST(ModuleContentsTest, EveryTruncationIsMalformed) {
  for (const Bytes &whole : {Elf(kElf32), Elf(kElf64), Pe()}) {
    for (size_t size = 0; size < whole.size(); ++size) {
      const ModuleContents c = Read(whole, size);
      EXPECT_FALSE(c.well_formed) << size << " of " << whole.size() << " bytes";
      EXPECT_FALSE(c.problem.empty()) << size;
      EXPECT_EQ(size, c.size);
    }
  }
}

Bytes FileBytes(const std::string &path) {
  std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in),
               std::istreambuf_iterator<char>());
}

bool HasImport(const ModuleContents &c, const std::string &name) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char ch) { return std::tolower(ch); });
    return s;
  };
  for (const std::string &i : c.imports) {
    if (lower(i) == lower(name)) return true;
  }
  return false;
}

// The files this build made, as they are.
struct BuiltCase {
  const char *file;       // beside the tests
  bool takes_on_nothing;  // no import, no code at load, nothing writable
  Names imports;          // among its imports
};

std::ostream &operator<<(std::ostream &os, const BuiltCase &c) {
  return os << c.file;
}

const BuiltCase kBuilt[] = {
    // Free-standing, except in the sanitizer builds.
    {"Mirel.shd", true, {}},
    {"fixtures/MissingEntries.shd", true, {}},
#if defined(_WIN32)
    {"fixtures/ClearsOtherFlags.shd", false, {"KERNEL32.dll", "msvcrt.dll"}},
    {"fixtures/planted/genuine/NeedsHelper.shd", false, {"MirelHelper.dll"}},
#else
    {"fixtures/ClearsOtherFlags.shd", false, {}},
    {"fixtures/HeapNew.shd", false, {"libstdc++.so.6"}},
#endif
};

class BuiltModuleTest : public ::testing::TestWithParam<BuiltCase> {};

TEST_P(BuiltModuleTest, ShowsWhatItTakesOn) {
  const BuiltCase &b = GetParam();
  const Bytes bytes = FileBytes(BuildFile(b.file));
  ASSERT_FALSE(bytes.empty()) << b.file;
  const ModuleContents c = Read(bytes);
  ASSERT_TRUE(c.well_formed) << c.problem;
  EXPECT_EQ(bytes.size(), c.size);
  // (A sanitizer's runtime stands in for some, operator new among them.)
  for (const std::string &name : b.imports) {
    if (!FreestandingBuild()) break;
    EXPECT_TRUE(HasImport(c, name)) << name << " not among its imports";
  }
  // No linker makes a section both writable and executable today.
  EXPECT_TRUE(c.writable_executable_sections.empty());
  if (b.takes_on_nothing && FreestandingBuild()) {
    EXPECT_TRUE(c.imports.empty() && c.delay_loaded_imports.empty());
    EXPECT_TRUE(c.code_at_load.empty()) << c.code_at_load.front();
    EXPECT_TRUE(c.writable_sections.empty()) << c.writable_sections.front();
  } else {
    // The C runtime's start-up code, or the sanitizer's, and its data.
    EXPECT_FALSE(c.code_at_load.empty());
    EXPECT_FALSE(c.writable_sections.empty());
  }
  // Cut in half, its tables point past its end.
  EXPECT_FALSE(Read(bytes, bytes.size() / 2).well_formed);
  // And read from the file as from memory.
  const ModuleContents from_file = ReadModuleContents(BuildFile(b.file));
  EXPECT_EQ(c.imports, from_file.imports);
  EXPECT_EQ(c.code_at_load, from_file.code_at_load);
}

INSTANTIATE_TEST_SUITE_P(Files, BuiltModuleTest, ::testing::ValuesIn(kBuilt),
                         [](const auto &info) {
                           std::string name = info.param.file;
                           name = name.substr(name.rfind('/') + 1);
                           name = name.substr(0, name.find('.'));
                           return name;
                         });

TEST(ModuleContentsTest, AFileThatCannotBeOpenedSaysWhy) {
  const ModuleContents c = ReadModuleContents(BuildFile("no-such-module.shd"));
  EXPECT_FALSE(c.well_formed);
  EXPECT_FALSE(c.problem.empty());
}

// The system's own libraries against the runtimes a module may carry.
TEST(ModuleContentsTest, SystemLibrariesAreTheOsOwnNotARuntimes) {
  struct Library {
    host::BinaryFormat format;
    const char *name;
    bool system;
  };
  const auto pe = host::BinaryFormat::kPe, elf = host::BinaryFormat::kElf;
  const Library cases[] = {
      {pe, "KERNEL32.dll", true},
      {pe, "ntdll.dll", true},
      {pe, "USER32.DLL", true},
      {pe, "api-ms-win-core-synch-l1-2-0.dll", true},
      {pe, "msvcrt.dll", false},
      {pe, "ucrtbase.dll", false},
      {pe, "api-ms-win-crt-runtime-l1-1-0.dll", false},
      {pe, "vcruntime140.dll", false},
      {pe, "libgcc_s_dw2-1.dll", false},
      {pe, "libstdc++-6.dll", false},
      {pe, "libwinpthread-1.dll", false},
      {pe, "MirelHelper.dll", false},
      {pe, "libc.so.6", false},
      {elf, "libc.so.6", true},
      {elf, "libm.so.6", true},
      {elf, "libdl.so.2", true},
      {elf, "libpthread.so.0", true},
      {elf, "ld-linux-x86-64.so.2", true},
      {elf, "libstdc++.so.6", false},
      {elf, "libgcc_s.so.1", false},
      {elf, "libasan.so.8", false},
      {elf, "/tmp/libc.so.6", false},
      {elf, "KERNEL32.dll", false},
  };
  for (const Library &l : cases) {
    EXPECT_EQ(l.system, host::IsSystemLibrary(l.format, l.name)) << l.name;
  }
}

}  // namespace
}  // namespace mirel::test
