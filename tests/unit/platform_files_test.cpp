// Writing a file in place: what stands at the path (a link, a FIFO, a file
// with its own mode, a name as long as the folder allows) is written as a
// user expects, nothing is left beside it, and an interrupted write takes
// its temporary file with it.
#include "platform_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder named after it. After a failure the folder stays for inspection,
// until the next run of the same test clears it in SetUp.
class PlatformFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::u8path(BuildFile("files-scratch")) / info->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  std::string Path(const std::string &name) const {
    return (dir_ / fs::u8path(name)).u8string();
  }
  std::string Contents(const std::string &name) const {
    std::ifstream in(fs::u8path(Path(name)), std::ios::binary);
    // A file that cannot be opened reads as "", the same as an empty one, so a test that cares
    // about the difference must check existence too.
    return {std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>()};
  }
  void Put(const std::string &name, const std::string &text) const {
    // The stream is a temporary, so it is flushed and closed when the statement ends and the text
    // is on file before the next call. Existing contents are truncated.
    std::ofstream(fs::u8path(Path(name)), std::ios::binary) << text;
  }
  // Every file of the scratch folder, but for those expected.
  std::vector<std::string> Others(const std::vector<std::string> &expected) {
    std::vector<std::string> out;
    // Lists subfolders as well as files, in no set order, and does not descend into them.
    for (const auto &e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().u8string();
      if (std::find(expected.begin(), expected.end(), name) == expected.end())
        out.push_back(name);
    }
    return out;
  }

  fs::path dir_;
};

const std::vector<unsigned char> kData = {'n', 'e', 'w'};

TEST_F(PlatformFilesTest, WritesNewAndExistingFilesLeavingNothingBeside) {
  // A name of 250 bytes: room for it, none for a temporary name built on it.
  const std::string names[] = {"plain.bin", std::string(246, 'n') + ".pfm"};
  for (const std::string &name : names) {
    EXPECT_EQ("", host::WriteFileAtomically(Path(name), kData)) << name;
    EXPECT_EQ("new", Contents(name));
  }
  // Longer than kData on purpose: writing three bytes over it without truncating would leave "new
  // contents".
  Put("old.bin", "old contents");
  EXPECT_EQ("", host::WriteFileAtomically(Path("old.bin"), kData));
  EXPECT_EQ("new", Contents("old.bin"));
  EXPECT_EQ(std::vector<std::string>{},
            Others({names[0], names[1], "old.bin"}));
}

TEST_F(PlatformFilesTest, RefusesWhatCannotBeWrittenNamingTheCause) {
  fs::create_directories(dir_ / "folder");
  // A plain file standing where "file/out.png" needs a folder.
  Put("file", "x");
  const struct {
    const char *path;
    const char *says;
  } cases[] = {
      {"folder", "folder: is a directory"},
      {"absent/out.png", "absent/out.png: its folder"},
      {"file/out.png", "is not a folder"},
  };
  for (const auto &c : cases) {
    const std::string why = host::CheckOutputPath(Path(c.path));
    EXPECT_NE(std::string::npos, why.find(c.says)) << c.path << ": " << why;
  }
  // A name that does not exist yet is accepted as long as its folder does.
  EXPECT_EQ("", host::CheckOutputPath(Path("new.png")));
  // The write itself gives the system's reason.
  const std::string why =
      host::WriteFileAtomically(Path("absent/out.png"), kData);
  EXPECT_NE(std::string::npos, why.find("cannot create a file in its folder: "))
      << why;
  // "folder: " is 8 characters long, so the message must go on past it with a reason.
  EXPECT_GT(why.size(), why.find("folder: ") + 8) << why;
}

// Writes in whole pages hold a part page until the rest of it comes, and
// read back a page written before: each case seeks (back, or past the end)
// and writes, and the file must hold what a plain file would.
TEST_F(PlatformFilesTest, SeeksBackIntoWrittenPagesKeepTheirOtherBytes) {
  // One seek to `at` followed by a write of `n` bytes.
  struct Step {
    uint64_t at;
    size_t n;
  };
  const struct {
    const char *name;
    std::vector<Step> steps;
  } cases[] = {
      // OpenEXR's offset table: written last, near the start.
      {"offset table", {{0, 10000}, {100, 16}, {10000, 5000}, {200, 8}}},
      // PFM's bands, bottom row first, then the header.
      {"bands from the end", {{7000, 3000}, {4000, 3000}, {20, 3980}, {0, 20}}},
      {"inside a held page", {{0, 100}, {50, 10}, {100, 9000}}},
      {"past the end", {{9000, 10}, {0, 5}}},
  };
  for (const auto &c : cases) {
    std::string error;
    // Every case writes the same path, so later cases also replace an earlier output. The first
    // leaves 15000 bytes and the second must end with exactly 10000.
    const std::unique_ptr<host::OutputFile> file =
        host::OutputFile::Create(Path("out.bin"), &error);
    ASSERT_TRUE(file) << error;
    // The model of a plain file: a string that the same steps are applied to in memory.
    std::string expected;
    for (size_t s = 0; s < c.steps.size(); ++s) {
      const Step &step = c.steps[s];
      std::string bytes(step.n, '\0');
      for (size_t i = 0; i < step.n; ++i) {
        // Values run from 1 to 251, never 0, so written bytes differ from the zeros of a gap. Each
        // step starts 37 further on (step 0 with 1, step 1 with 38), so old and new bytes at one
        // place can be told apart. As 251 does not divide a page size such as 4096, data shifted
        // by a page shows up too.
        bytes[i] = static_cast<char>(1 + (s * 37 + i) % 251);
      }
      ASSERT_EQ("", file->Seek(step.at)) << c.name;
      ASSERT_EQ("", file->Write(bytes.data(), bytes.size())) << c.name;
      const size_t at = static_cast<size_t>(step.at);
      // Growing fills the gap with zeros, as a seek past the end does. In "past the end" the first
      // step makes 9010 bytes, of which the first 9000 are zero; the second then sets bytes 0 to
      // 4.
      if (expected.size() < at + step.n) expected.resize(at + step.n, '\0');
      expected.replace(at, step.n, bytes);
    }
    ASSERT_EQ("", file->Commit()) << c.name;
    const std::string got = Contents("out.bin");
    // Counts the leading bytes that agree, so a failure reports the offset of the first wrong byte
    // instead of printing both files.
    size_t same = 0;
    while (same < std::min(got.size(), expected.size()) &&
           got[same] == expected[same]) {
      ++same;
    }
    EXPECT_EQ(expected.size(), got.size()) << c.name;
    EXPECT_EQ(expected.size(), same) << c.name << ": bytes as written";
  }
}

TEST_F(PlatformFilesTest, AFailedReadBackFailsTheWriteAndLeavesNoOutput) {
  // Holds the process-wide failure switch on for one scope and turns it off again on leaving, so
  // it cannot leak into later writes or tests.
  struct ReadBackFails {
    ReadBackFails() { host::files_detail::g_read_back_fails = true; }
    ~ReadBackFails() { host::files_detail::g_read_back_fails = false; }
  };
  Put("old.exr", "old contents");
  // Runs once with no file at the path and once with an old one, as a failed write must leave
  // either state as it was.
  for (const char *name : {"new.exr", "old.exr"}) {
    const bool existed = fs::exists(dir_ / name);
    std::string error;
    std::unique_ptr<host::OutputFile> file =
        host::OutputFile::Create(Path(name), &error);
    ASSERT_TRUE(file) << error;
    const std::string pages(10000, 'p');
    ASSERT_EQ("", file->Write(pages.data(), pages.size()));
    // Back into the first page, written whole: it must be read back.
    ASSERT_EQ("", file->Seek(100));
    {
      // Kept in a block of its own so that just this write meets the failure; creating the file,
      // the first write and the seek run normally.
      ReadBackFails fails;
      error = file->Write("table", 5);
    }
    const std::string says = Path(name) + ": read failed: ";
    // Position 0: the message has to begin with the output's path, and the next check wants a
    // reason after the prefix.
    EXPECT_EQ(0u, error.find(says)) << error;
    EXPECT_GT(error.size(), says.size()) << error;
#if !defined(_WIN32)
    EXPECT_NE(std::string::npos, error.find(std::strerror(EBADF))) << error;
#endif
    // Destroyed without Commit, which has to discard the temporary file and leave the path alone.
    // It must happen before the folder is looked at below.
    file.reset();
    EXPECT_EQ(existed ? "old contents" : "", Contents(name)) << name;
    // Needed beside the contents check, since Contents gives "" for a missing file and for an
    // empty one.
    EXPECT_EQ(existed, fs::exists(dir_ / name)) << name;
    EXPECT_EQ(std::vector<std::string>{"old.exr"}, Others({}));
  }
}

// Finer than a second: shade --update tells apart an input and the output
// written from it a moment later.
TEST_F(PlatformFilesTest, WriteTimesTellFilesAMomentApart) {
  Put("first", "1");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Put("second", "2");
  int64_t first = 0, second = 0;
  ASSERT_TRUE(host::FileWriteTime(Path("first"), &first));
  ASSERT_TRUE(host::FileWriteTime(Path("second"), &second));
  EXPECT_LT(first, second);
  // The int64_t operand makes the product 64-bit; about 1.58e18, it fits. A time in seconds or
  // milliseconds, or one counted from a much later epoch, would fall short of it.
  EXPECT_GT(first, int64_t{1577836800} * 1000000000);  // after 2020
  // The two files are written about 30 ms apart, or 30000000 in nanoseconds, well inside the one
  // second allowed here.
  EXPECT_GT(first + 1000000000, second);               // in nanoseconds
  EXPECT_FALSE(host::FileWriteTime(Path("absent"), &first));
}

// The cases fix the rule: the last path component counts, up to its first dot, with trailing
// spaces dropped and case ignored. So "aux.tar.gz" and "prn .png" are reserved, while
// "nul/out.png" is not, its last component being "out.png". COM and LPT need a single digit from 1
// to 9, which leaves out COM0 and LPT10.
TEST(ReservedWindowsNames, AreKnownWithOrWithoutAnExtension) {
  const struct {
    const char *path;
    bool reserved;
  } cases[] = {
      {"CON", true},          {"nul", true},          {"NUL.png", true},
      {"dir/com1.pfm", true}, {"C:\\x\\LPT9", true},  {"aux.tar.gz", true},
      {"prn .png", true},     {"COM0", false},        {"LPT10", false},
      {"console.png", false}, {"nul/out.png", false}, {"CONx", false},
      {"out.con", false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.reserved, host::IsReservedWindowsName(c.path)) << c.path;
  }
}

#if defined(_WIN32)
TEST_F(PlatformFilesTest, RefusesReservedNamesAsOutputs) {
  for (const char *name : {"NUL", "con.png", "COM1.pfm", "lpt1"}) {
    const std::string why = host::CheckOutputPath(Path(name));
    EXPECT_NE(std::string::npos, why.find("reserved device name")) << why;
    // The write itself must refuse with the very message of the check, so a caller that skips
    // CheckOutputPath gets the same answer.
    EXPECT_EQ(why, host::WriteFileAtomically(Path(name), kData));
  }
}
#else
TEST_F(PlatformFilesTest, WritesThroughALinkToItsTarget) {
  fs::create_directories(dir_ / "elsewhere");
  Put("elsewhere/target.png", "old");
  // A relative link target is resolved from the folder holding the link, not from the working
  // directory.
  fs::create_symlink("elsewhere/target.png", dir_ / "link.png");
  fs::create_symlink("link.png", dir_ / "chain.png");
  // Its target does not exist; the write has to create it and keep the link.
  fs::create_symlink("not-yet.png", dir_ / "dangling.png");
  for (const char *link : {"link.png", "chain.png", "dangling.png"}) {
    EXPECT_EQ("", host::WriteFileAtomically(Path(link), kData)) << link;
    // symlink_status looks at the link itself. Plain status would follow it and miss a link
    // replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir_ / link))) << link;
    EXPECT_EQ("new", Contents(link)) << link;
  }
  EXPECT_EQ("new", Contents("elsewhere/target.png"));
  EXPECT_EQ("new", Contents("not-yet.png"));
  // The target's folder must hold nothing else, as a temporary file made beside the target would
  // be left there, out of sight of Others.
  EXPECT_EQ(std::vector<std::string>{"target.png"}, [&] {
    std::vector<std::string> in;
    for (const auto &e : fs::directory_iterator(dir_ / "elsewhere"))
      in.push_back(e.path().filename().u8string());
    return in;
  }());
}

TEST_F(PlatformFilesTest, AReplacedFileKeepsItsModeANewOneTakesTheUmask) {
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0755}}) {
    Put("kept", "old");
    // Put creates files under the current umask, so the mode is set explicitly.
    ASSERT_EQ(0, chmod(Path("kept").c_str(), mode));
    EXPECT_EQ("", host::WriteFileAtomically(Path("kept"), kData));
    struct stat st {};
    ASSERT_EQ(0, stat(Path("kept").c_str(), &st));
    // The mask drops the file type bits from st_mode and keeps the permissions with setuid, setgid
    // and sticky.
    EXPECT_EQ(mode, st.st_mode & 07777) << std::oct << mode;
  }
  // The umask belongs to the whole process, so it is put back before any check, as a failed ASSERT
  // would return early. A new file gets 0666 & ~0027 = 0640.
  const mode_t old_mask = umask(027);
  const std::string error = host::WriteFileAtomically(Path("fresh"), kData);
  umask(old_mask);
  EXPECT_EQ("", error);
  struct stat st {};
  ASSERT_EQ(0, stat(Path("fresh").c_str(), &st));
  EXPECT_EQ(mode_t{0640}, st.st_mode & 07777);
}

TEST_F(PlatformFilesTest, WritesStraightIntoAFifo) {
  ASSERT_EQ(0, mkfifo(Path("pipe.pfm").c_str(), 0600));
  std::string read;
  // Opening a FIFO blocks until its other end is opened, so reader and writer need a thread each.
  std::thread reader([&] {
    std::ifstream in(Path("pipe.pfm"), std::ios::binary);
    read.assign(std::istreambuf_iterator<char>(in),
                std::istreambuf_iterator<char>());
  });
  const std::string error = host::WriteFileAtomically(Path("pipe.pfm"), kData);
  // The reader sees end of file once the writer closes. Joining first makes `read` complete and
  // free of a data race.
  reader.join();
  EXPECT_EQ("", error);
  EXPECT_EQ("new", read);
  // Writing a temporary file and renaming it over the path would have left a regular file here.
  EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.pfm"));
  EXPECT_EQ("", host::CheckOutputPath(Path("pipe.pfm")));
  EXPECT_EQ("", host::CheckOutputPath("/dev/null"));
}

TEST_F(PlatformFilesTest, AnInterruptRemovesTheTemporaryFileAndStillKills) {
  // Each signal needs the file made again, since the round before has removed it.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string temp = Path("interrupted.tmp");
    Put("interrupted.tmp", "half written");
    // The statement runs in a child process, so the signal does not end the test program, while
    // the removal shows in the shared file system. KilledBySignal asks for death by the signal
    // itself: a handler that cleaned up and then called exit would fail.
    EXPECT_EXIT(
        {
          host::RemovedOnInterrupt removed(temp);
          (void)raise(signal_number);
        },
        ::testing::KilledBySignal(signal_number), "")
        << signal_number;
    EXPECT_FALSE(fs::exists(fs::u8path(temp))) << signal_number;
  }
  // Several at once, as frames written on threads of their own are.
  for (const char *name : {"a.tmp", "b.tmp", "c.tmp"}) Put(name, "half");
  // The inner block lets b and c go, then c is registered again, so a and c are held when the
  // signal comes. This covers releasing entries while another stays registered, and registering
  // again after a release.
  EXPECT_EXIT(
      {
        host::RemovedOnInterrupt a(Path("a.tmp"));
        {
          host::RemovedOnInterrupt b(Path("b.tmp"));
          host::RemovedOnInterrupt c(Path("c.tmp"));
        }
        host::RemovedOnInterrupt c(Path("c.tmp"));
        (void)raise(SIGINT);
      },
      ::testing::KilledBySignal(SIGINT), "");
  EXPECT_FALSE(fs::exists(dir_ / "a.tmp"));
  EXPECT_TRUE(fs::exists(dir_ / "b.tmp"));  // let go before the signal
  EXPECT_FALSE(fs::exists(dir_ / "c.tmp"));
  // Once the write is over, the file is no longer the handler's.
  Put("kept.tmp", "done");
  { host::RemovedOnInterrupt removed(Path("kept.tmp")); }
  // Raised with no file registered: the signal must still kill, and the file released above must
  // survive.
  EXPECT_EXIT((void)raise(SIGTERM), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(fs::exists(dir_ / "kept.tmp"));
}
#endif

}  // namespace
}  // namespace mirel::test
