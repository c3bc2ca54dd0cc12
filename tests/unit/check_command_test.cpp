// `shader-host check` as a module author and a CI system use it: how long a
// hopeless module takes, where a module's own output goes, which failures
// are the environment's (exit 2) rather than the module's, and paths of
// any characters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "contract_checks.h"
#include "module_under_test.h"
#include "platform_process.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Gives each test a scratch folder named after it, which also serves as the folder for the tool's
// runs.
class CheckCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::u8path(BuildFile("check-scratch")) / info->name();
    // A failed test leaves its folder behind, so old files have to go before the new run or they
    // could be taken for its results.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // After a failure the files stay, so that what the tool wrote can be looked at.
    if (!HasFailure()) fs::remove_all(dir_);
  }
  // Tests that pass false for stderr_apart look for the error message in output; the others find
  // it in errors.
  ToolRun Run(const std::vector<std::string> &args, bool stderr_apart = true) {
    return RunShaderHost(args, dir_.u8string(), stderr_apart);
  }
  std::string Fixture(const std::string &name) {
    return BuildFile("fixtures/" + name + ".shd");
  }
  fs::path dir_;
};

// Sets an environment variable for the tool's run, and puts it back.
class ScopedEnv {
 public:
  // Changes the environment of the whole test process, which the tool then inherits, so the object
  // must live until the run is over.
  ScopedEnv(const char *name, const std::string &value) : name_(name) {
    // The old value is copied before Set, because changing the variable may invalidate the pointer
    // that getenv returned.
    if (const char *old = std::getenv(name)) old_ = old, had_ = true;
    Set(value.c_str());
  }
  ~ScopedEnv() { had_ ? Set(old_.c_str()) : Unset(); }

 private:
  void Set(const char *value) {
#if defined(_WIN32)
    _putenv_s(name_.c_str(), value);
#else
    setenv(name_.c_str(), value, 1);
#endif
  }
  void Unset() {
#if defined(_WIN32)
    // On Windows, setting a variable to the empty string removes it.
    _putenv_s(name_.c_str(), "");
#else
    unsetenv(name_.c_str());
#endif
  }
  std::string name_, old_;
  // Tells a variable that was not set from one that was set to nothing; old_ is empty in both
  // cases.
  bool had_ = false;
};

// The report's check names, in the order of its lines.
std::vector<std::string> ReportedNames(const std::string &report) {
  // A check's line has its status in the first 11 columns and its name from column 11 up to the
  // next space. With "passed" padded to 11 characters, the name begins right after the padding.
  std::vector<std::string> names;
  size_t at = 0;
  while (at < report.size()) {
    const size_t end = report.find('\n', at);
    const std::string line = report.substr(at, end - at);
    // A last line without a newline is still read, and at then moves to the end so that the loop
    // stops.
    at = end == std::string::npos ? report.size() : end + 1;
    // Leaves out what is not a check's line: short or indented lines, the heading, the totals and
    // the replay hint. A new kind of unindented line in the report would have to be excluded here
    // as well.
    if (line.size() > 11 && line[0] != ' ' &&
        line.compare(0, 9, "checking ") != 0 &&
        line.find(" passed, ") == std::string::npos &&
        line.compare(0, 7, "replay ") != 0) {
      names.push_back(line.substr(11, line.find(' ', 11) - 11));
    }
  }
  return names;
}

TEST_F(CheckCommandTest, AModuleThatHangsInEveryEntryIsJudgedWithin30Seconds) {
  const auto start = std::chrono::steady_clock::now();
  const ToolRun r = Run({"check", Fixture("HangsEverywhere"), "--jobs", "2"});
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(1, r.exit_code) << r.output << r.errors;
  // The bound covers the whole run from start to exit, not a single check.
  EXPECT_LT(seconds, 30.0);
  EXPECT_NE(std::string::npos,
            r.output.find("VelkShaderInformation did not return"))
      << r.output;
}

TEST_F(CheckCommandTest, ReportListsChecksInTableOrderWithAnyNumberOfJobs) {
  std::vector<std::string> table;
  for (const host::ContractCheck &c : host::ContractChecks()) {
    table.push_back(c.name);
  }
  for (const char *jobs : {"1", "3"}) {
    const ToolRun r = Run({"check", ModulePath(), "--jobs", jobs});
    EXPECT_EQ(0, r.exit_code) << r.output << r.errors;
    // Comparing the full lists catches a missing, repeated or misplaced check. With 3 jobs the
    // checks may finish in another order than the table's, and the report must not show that.
    EXPECT_EQ(table, ReportedNames(r.output)) << "--jobs " << jobs;
    // With several jobs, a line per check on stderr as it finishes.
    if (std::string(jobs) != "1") {
      EXPECT_NE(std::string::npos, r.errors.find("shade-values")) << r.errors;
    }
  }
}

TEST_F(CheckCommandTest, WhatAModulePrintsIsShownUnderItsCheckOnly) {
  const ToolRun r =
      Run({"check", Fixture("PrintsAtLoad"), "--only", "entries-load"});
  EXPECT_EQ(0, r.exit_code) << r.output;
  const size_t at = r.output.find("hello from the module's load-time code");
  ASSERT_NE(std::string::npos, at) << r.output;
  // From the newline before the text, 1 step reaches the start of its line and 11 more reach the
  // column where check names begin; the bar must stand there. With the newline at 100, that is
  // position 112.
  EXPECT_EQ("| ", r.output.substr(r.output.rfind('\n', at) + 12, 2))
      << r.output;
  // The bytes it printed that are not text are shown, not passed on.
  EXPECT_NE(std::string::npos, r.output.find("\\x1b[31m")) << r.output;
  // A raw escape byte would let a module's output recolour or otherwise control the terminal that
  // shows the report.
  EXPECT_EQ(std::string::npos, r.output.find('\x1b')) << r.output;
}

TEST_F(CheckCommandTest, OnlyRunsWhatItNeedsAndReportsWhatStoppedIt) {
  const ToolRun r = Run(
      {"check", Fixture("LoadCrashes"), "--only", "shade-values", "--json"});
  EXPECT_EQ(1, r.exit_code) << r.output;
  const Json report = Json::parse(r.output);
  // Two entries although one was asked for: the check that shade-values depends on is run and
  // reported as well.
  ASSERT_EQ(2u, report.at("checks").size()) << r.output;
  EXPECT_EQ("entries-load", report["checks"][0]["name"]);
  // Only a pass is ruled out, since a fault in load-time code can show up as a crash or as a
  // refusal to load, depending on the platform.
  EXPECT_NE("passed", report["checks"][0]["status"]);
  EXPECT_EQ("shade-values", report["checks"][1]["name"]);
  EXPECT_EQ("skipped", report["checks"][1]["status"]);
  // Position 0 means that the detail must begin with this text, not merely contain it.
  EXPECT_EQ(0u, report["checks"][1]["detail"].get<std::string>().find(
                    "needs entries-load, which "));
}

TEST_F(CheckCommandTest, JUnitReportNamesEveryCheckAndItsFailures) {
  const std::string junit = (dir_ / "report.xml").u8string();
  const ToolRun r =
      Run({"check", Fixture("ClearsOtherFlags"), "--junit", junit});
  EXPECT_EQ(1, r.exit_code) << r.output;
  std::ifstream in(fs::u8path(junit), std::ios::binary);
  const std::string xml((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
  size_t cases = 0;
  // Moving on by one character steps past the match just found, so each element is counted once.
  // The space after the name keeps a longer element name from matching.
  for (size_t at = 0; (at = xml.find("<testcase ", at)) != std::string::npos;
       ++at) {
    ++cases;
  }
  // Every check in the table has its own element, whether it passed, failed or was skipped.
  EXPECT_EQ(host::ContractChecks().size(), cases);
  EXPECT_NE(std::string::npos, xml.find("name=\"describe-flags\" time="))
      << xml;
  EXPECT_NE(std::string::npos, xml.find("<failure type=\"failed\"")) << xml;
  EXPECT_NE(std::string::npos, xml.find("failures=\"1\" errors=\"0\"")) << xml;
}

TEST_F(CheckCommandTest, PathsOfAnyCharacterWork) {
  // The name mixes accented letters, CJK and an emoji, which takes two UTF-16 units on Windows and
  // four UTF-8 bytes elsewhere.
  const fs::path folder = dir_ / fs::u8path(u8"ünïcødé 日本 🎨");
  fs::create_directories(folder);
  const fs::path module = folder / fs::u8path(u8"Mírel ✓.shd");
  fs::copy_file(fs::u8path(ModulePath()), module);
  const std::string path = module.u8string();

  ToolRun r = Run({"check", path, "--json"});
  EXPECT_EQ(0, r.exit_code) << r.output << r.errors;
  const Json report = Json::parse(r.output);
  EXPECT_NE(std::string::npos,
            report.at("module").get<std::string>().find(u8"Mírel ✓.shd"))
      << r.output;
  EXPECT_EQ(0, report.at("failed").get<int>()) << r.output;

  r = Run({"info", path});
  EXPECT_EQ(0, r.exit_code) << r.output << r.errors;
  // This command also has to create a file at such a path, where the two before it only read one.
  r = Run({"demo", path, (folder / fs::u8path(u8"préview.png")).u8string()});
  EXPECT_EQ(0, r.exit_code) << r.output << r.errors;
  EXPECT_TRUE(fs::exists(folder / fs::u8path(u8"préview.png")));
}

TEST_F(CheckCommandTest, NoUsableTemporaryDirectoryIsAUsageError) {
  const std::string nowhere = (dir_ / "no-such-folder").u8string();
  // All three are redirected because platforms differ in which they consult. If one still named a
  // real folder, the tool could find it and the run would succeed.
  ScopedEnv tmpdir("TMPDIR", nowhere);
  ScopedEnv tmp("TMP", nowhere);
  ScopedEnv temp("TEMP", nowhere);
  const ToolRun r = Run({"check", ModulePath()}, false);
  EXPECT_EQ(2, r.exit_code) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("no usable temporary directory"))
      << r.output;
}

#if !defined(_WIN32)
TEST_F(CheckCommandTest, ReportIsWellFormedWhateverBytesThePathHolds) {
  // 0xff and 0xfe can never occur in UTF-8, and 0x01 is a control character. The report must turn
  // each bad byte into one U+FFFD and spell the control character out as \x01.
  const fs::path module = dir_ / "mirel-\xff\xfe-\x01.shd";
  fs::copy_file(fs::u8path(ModulePath()), module);
  const ToolRun r =
      Run({"check", module.string(), "--only", "entries-load", "--json"});
  EXPECT_EQ(0, r.exit_code) << r.output << r.errors;
  Json report;
  ASSERT_NO_THROW(report = Json::parse(r.output)) << r.output;
  EXPECT_NE(std::string::npos, report.at("module").get<std::string>().find(
                                   u8"mirel-\ufffd\ufffd-\\x01.shd"))
      << r.output;
}

TEST_F(CheckCommandTest, AReportThatCannotBeWrittenIsAnError) {
  // Writes to /dev/full fail as if the disk were full, so the module passes its check but the
  // report is lost. Exit code 0 would hide that from a CI system.
  const host::ChildResult r = host::RunChild(
      BuildFile("shader-host"),
      {"check", ModulePath(), "--only", "entries-load"}, 120000, "/dev/full");
  ASSERT_EQ(host::ChildResult::kExited, r.kind);
  EXPECT_EQ(2, r.exit_code);
}
#endif

// A module no user can read. Permissions alone do not stop root, and CI runs
// as root: there the tool runs without the capabilities that override them,
// in whatever folder the build is. On Windows a handle held open with no
// sharing stops every user.
#if defined(_WIN32)
class HeldExclusively {
 public:
  // A share mode of 0 makes other attempts to open the file fail for as long as this handle is
  // open.
  explicit HeldExclusively(const fs::path &file)
      : handle_(CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
  ~HeldExclusively() {
    if (held()) CloseHandle(handle_);
  }
  // A copy would close the same handle a second time.
  HeldExclusively(const HeldExclusively &) = delete;
  HeldExclusively &operator=(const HeldExclusively &) = delete;
  bool held() const { return handle_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE handle_;
};
#else
// shader-host run by root without the capabilities that let it read any
// file, its stdout and stderr in `output`; -1 as the exit code when it could
// not be run so. (Dropped from the bounding set, they are not given back at
// exec.)
ToolRun RunShaderHostWithoutOverride(const std::vector<std::string> &args,
                                     const fs::path &output) {
  ToolRun run;
  const std::string tool = BuildFile("shader-host");
  // The pointers refer to strings owned by tool and args, which stay alive until the exec. The
  // list is built before the fork, so the child does not have to allocate memory.
  std::vector<char *> argv{const_cast<char *>(tool.c_str())};
  for (const std::string &a : args) {
    argv.push_back(const_cast<char *>(a.c_str()));
  }
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // If any step fails the child gives up before the exec, so the tool never runs with the
    // capabilities still available to it.
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0 ||
        prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
        prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
      // _exit skips the exit handlers and buffered output that the child copied from the test
      // process, which would otherwise run or appear twice.
      _exit(127);
    }
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return run;
  // A tool ended by a signal has no exit code, so the initial value stays and the caller's
  // comparison fails.
  if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  std::ifstream in(output);
  run.output.assign(std::istreambuf_iterator<char>(in),
                    std::istreambuf_iterator<char>());
  return run;
}
#endif

TEST_F(CheckCommandTest, AModuleThatCannotBeReadIsAUsageError) {
  const fs::path module = dir_ / "unreadable.shd";
  fs::copy_file(fs::u8path(ModulePath()), module);
#if defined(_WIN32)
  // Local to the test body, so the handle is closed before TearDown removes the folder.
  const HeldExclusively hold(module);
  ASSERT_TRUE(hold.held());
  const ToolRun r = Run({"check", module.u8string()}, false);
#else
  // With no permission bits even the file's owner is refused. Root is not, hence the separate way
  // to run the tool as root.
  fs::permissions(module, fs::perms::none);
  const ToolRun r = geteuid() == 0
                        ? RunShaderHostWithoutOverride(
                              {"check", module.string()}, dir_ / "out.txt")
                        : Run({"check", module.string()}, false);
#endif
  EXPECT_EQ(2, r.exit_code) << r.output;
  // The wording is the same on both platforms, although on Windows the cause is a sharing conflict
  // and not permissions.
  EXPECT_NE(std::string::npos,
            r.output.find("unreadable.shd: cannot be read: Permission denied"))
      << r.output;
}

}  // namespace
}  // namespace mirel::test
