// The host loader: opens a module by path and says plainly why it cannot.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "binary_format.h"
#include "fp_control.h"
#include "module_loader.h"
#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using host::LoadStatus;

// A scratch directory of bad module files, made fresh for each test.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::u8path(BuildFile("loader-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string &name,
                    const std::vector<unsigned char> &bytes) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p.u8string();
  }

  fs::path dir_;
};

void Put16(std::vector<unsigned char> &b, size_t at, uint16_t v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// The first bytes of a shared object for `machine` (ELF e_machine).
std::vector<unsigned char> ElfHeader(unsigned char elf_class,
                                     uint16_t machine) {
  std::vector<unsigned char> b(256, 0);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = elf_class, b[5] = 1, b[6] = 1;
  Put16(b, 16, 3);  // ET_DYN
  Put16(b, 18, machine);
  return b;
}

// The first bytes of a DLL for `machine` (PE machine field).
std::vector<unsigned char> PeHeader(uint16_t machine, uint16_t magic) {
  std::vector<unsigned char> b(512, 0);
  b[0] = 'M', b[1] = 'Z';
  b[0x3c] = 0x80;
  b[0x80] = 'P', b[0x81] = 'E';
  Put16(b, 0x84, machine);
  Put16(b, 0x80 + 22, 0x2102);  // DLL, executable image, 32-bit machine
  Put16(b, 0x80 + 24, magic);
  return b;
}

std::vector<unsigned char> ReadFile(const std::string &path, size_t limit) {
  std::ifstream in(fs::u8path(path), std::ios::binary);
  std::vector<unsigned char> bytes(limit);
  in.read(reinterpret_cast<char *>(bytes.data()),
          static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

TEST_F(LoaderTest, OpensTheModuleAndFindsEveryEntry) {
  const host::LoadResult r = host::Load(ModulePath());
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(r.missing.empty());
  for (const host::Entry entry : host::kAllEntries) {
    EXPECT_NE(nullptr, host::EntryAddress(r.module->entries(), entry))
        << host::EntryName(entry);
  }
}

TEST_F(LoaderTest, MakesARelativePathAbsolute) {
  const fs::path before = fs::current_path();
  fs::current_path(fs::u8path(ModulePath()).parent_path());
  const host::LoadResult r =
      host::Load(fs::u8path(ModulePath()).filename().u8string());
  fs::current_path(before);
  ASSERT_TRUE(r.ok()) << r.message;
  EXPECT_TRUE(fs::u8path(r.module->path()).is_absolute()) << r.module->path();
}

TEST_F(LoaderTest, NamesTheMissingEntries) {
  const host::LoadResult r =
      host::Load(BuildFile("fixtures/MissingEntries.shd"));
  ASSERT_EQ(LoadStatus::kMissingEntries, r.status) << r.message;
  EXPECT_EQ(
      (std::vector<std::string>{"VelkShaderHostInfo", "VelkShaderFinish"}),
      r.missing);
  EXPECT_NE(std::string::npos,
            r.message.find("VelkShaderHostInfo, VelkShaderFinish"))
      << r.message;
  ASSERT_NE(nullptr, r.module);
  EXPECT_NE(nullptr, r.module->entries().shade);
  EXPECT_EQ(nullptr, r.module->entries().finish);
}

TEST_F(LoaderTest, LoadingAndUnloadingLeaveTheFpuControlStateAlone) {
  if (!host::kHaveX86FpControl) GTEST_SKIP() << "not an x86 build";
  // A copy under a new name, so the platform really loads it (and runs its
  // runtime's start-up) rather than counting another reference.
  const fs::path copy = dir_ / "Mirel-copy.shd";
  fs::copy_file(fs::u8path(ModulePath()), copy);
  host::FpControlGuard restore;
  const uint16_t cw = 0x007f;  // x87 at 24-bit precision, as Direct3D sets it
  const uint32_t csr = 0x1f80 | 0x6000 | 0x8000;  // toward zero, flush to zero
  host::WriteX87ControlWord(cw);
  host::WriteMxcsr(csr);
  {
    const host::LoadResult r = host::Load(copy.u8string());
    ASSERT_TRUE(r.ok()) << r.message;
    EXPECT_EQ(cw, host::ReadX87ControlWord()) << "after loading";
    EXPECT_EQ(csr, host::ReadMxcsr() & ~host::kMxcsrExceptionFlags)
        << "after loading";
  }
  EXPECT_EQ(cw, host::ReadX87ControlWord()) << "after unloading";
  EXPECT_EQ(csr, host::ReadMxcsr() & ~host::kMxcsrExceptionFlags)
      << "after unloading";
}

struct BadFile {
  const char *name;
  LoadStatus status;
  const char *says;  // a phrase the message must hold
};

TEST_F(LoaderTest, RefusesBadFilesWithTheirCause) {
  const std::vector<unsigned char> real = ReadFile(ModulePath(), 1 << 20);
  ASSERT_GT(real.size(), 1024u);
  const host::BinaryInfo self = host::ThisProcess();
  const bool elf_host = self.format == host::BinaryFormat::kElf;

  Write("notes.shd", {'h', 'e', 'l', 'l', 'o', '\n'});
  Write("empty.shd", {});
  Write("arm64.shd", ElfHeader(2, 183));
  Write("x64.shd", PeHeader(0x8664, 0x20b));
  Write("truncated.shd",
        std::vector<unsigned char>(real.begin(), real.begin() + 1024));
  fs::create_directories(dir_ / "folder.shd");
  // The format of the other platform, same machine: a PE file on an ELF
  // host or an ELF file on a Windows host.
  Write("other-os.shd", elf_host ? PeHeader(0x014c, 0x10b) : ElfHeader(1, 3));
  // A program, not a library: on Linux a position-independent executable
  // is ET_DYN just as a shared library is.
#if defined(_WIN32)
  const char *const program = "shader-host.exe";
#else
  const char *const program = "shader-host";
#endif
  fs::copy_file(fs::u8path(BuildFile(program)), dir_ / "program.shd");

  const BadFile cases[] = {
      {"absent.shd", LoadStatus::kNotFound, "no such file"},
      {"folder.shd", LoadStatus::kNotAFile, "directory"},
      {"notes.shd", LoadStatus::kNotALibrary, "not a dynamic library"},
      {"empty.shd", LoadStatus::kNotALibrary, "not a dynamic library"},
      {"arm64.shd", LoadStatus::kWrongArchitecture, "64-bit ARM64 ELF"},
      {"x64.shd", LoadStatus::kWrongArchitecture, "64-bit x86 Windows DLL"},
      {"other-os.shd", LoadStatus::kWrongArchitecture,
       elf_host ? "32-bit x86 Windows DLL" : "32-bit x86 ELF"},
      {"truncated.shd", LoadStatus::kLoadFailed, "truncated"},
      {"program.shd", LoadStatus::kNotALibrary,
       elf_host ? "ELF executable, not a shared library"
                : "Windows executable, not a DLL"},
  };
  for (const BadFile &c : cases) {
    const std::string path = (dir_ / c.name).u8string();
    const host::LoadResult r = host::Load(path);
    EXPECT_EQ(c.status, r.status) << c.name << ": " << r.message;
    EXPECT_EQ(nullptr, r.module) << c.name;
    EXPECT_NE(std::string::npos, r.message.find(c.says))
        << c.name << ": " << r.message;
    EXPECT_NE(std::string::npos, r.message.find(c.name))
        << "the message names the file: " << r.message;
  }
}

}  // namespace
}  // namespace mirel::test
