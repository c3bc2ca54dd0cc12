// `shader-host check`: the contract checks, each in a child process unless
// --in-process, so a module that crashes or hangs costs one check, not the
// run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli_args.h"
#include "commands.h"
#include "contract_checks.h"
#include "module_access.h"
#include "platform_library.h"
#include "platform_process.h"

namespace mirel::cli {
namespace {

namespace fs = std::filesystem;
using host::CheckOutcome;
using host::CheckStatus;
using host::ContractCheck;

constexpr int kDefaultTimeoutSeconds = 60;

// Keeps an outcome with its check, so that totals and either form of report come from one list
// once the checks have run. The check is not owned.
struct Result {
  const ContractCheck *check;
  CheckOutcome outcome;
};

// Only makes up a name; the child creates the file. Two random numbers keep runs side by side from
// sharing one, and the current directory serves when there is no temporary one.
std::string TempResultPath() {
  std::random_device entropy;
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = fs::current_path();
  return (dir / fs::u8path("shader-host-check-" + std::to_string(entropy()) +
                           std::to_string(entropy())))
      .u8string();
}

// Starts this same program with the hidden command that RunCheckChild serves. The answer comes
// back through a file of two lines, the status name and the detail, so whatever the module prints
// cannot be mixed up with it. The order of the arguments must match what RunCheckChild reads.
CheckOutcome RunInChild(const ContractCheck &check, const std::string &module,
                        uint32_t seed, int timeout_seconds) {
  const std::string result_file = TempResultPath();
  const host::ChildResult child = host::RunChild(
      host::ExecutablePath(),
      {"__check-child", module, check.name, std::to_string(seed), result_file},
      timeout_seconds * 1000);
  std::ifstream in(fs::u8path(result_file));
  std::string status_line, detail;
  // Fails when the child never wrote the file, which is how a missing result is noticed.
  const bool have_result = static_cast<bool>(std::getline(in, status_line));
  std::getline(in, detail);
  // Closed before the removal because Windows may refuse to delete a file that is still open.
  in.close();
  std::error_code ec;
  // The error_code form does not throw if the removal fails, so a leftover file cannot end the
  // run.
  fs::remove(fs::u8path(result_file), ec);

  // How the child ended outranks what it wrote: one that leaves a result and then crashes still
  // counts as crashed.
  switch (child.kind) {
    case host::ChildResult::kTimedOut:
      return {CheckStatus::kTimedOut,
              "no result after " + std::to_string(timeout_seconds) +
                  " s; the module hangs"};
    case host::ChildResult::kCrashed:
      return {CheckStatus::kCrashed, "the check's process died: " + child.why};
    case host::ChildResult::kNotStarted:
      return {CheckStatus::kCrashed, "could not start a child: " + child.why};
    case host::ChildResult::kExited:
      break;
  }
  // Also reached when the child could not write its result, since it then exits with kExitFailed.
  if (child.exit_code != 0 || !have_result) {
    return {CheckStatus::kCrashed, "the check's process exited with code " +
                                       std::to_string(child.exit_code) +
                                       " and no result"};
  }
  // A child may report only these three; any other text becomes a crash that quotes it.
  for (CheckStatus s : {CheckStatus::kPassed, CheckStatus::kFailed,
                        CheckStatus::kSkipped}) {
    if (status_line == host::StatusName(s)) return {s, detail};
  }
  return {CheckStatus::kCrashed, "unreadable result '" + status_line + "'"};
}

std::string JsonString(const std::string &s) {
  std::string out = "\"";
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, which would send them into
  // the control character branch; they are copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          (void)std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool Passed(CheckStatus s) { return s == CheckStatus::kPassed; }
// Crashed and timed out checks count, and as they have not passed they end up among the failures.
bool Counted(CheckStatus s) { return s != CheckStatus::kSkipped; }

void PrintList() {
  for (const ContractCheck &c : host::ContractChecks()) {
    std::printf("%s\n    %s\n", c.name, c.description);
  }
}

}  // namespace

int RunCheck(const Args &args) {
  ParsedArgs p;
  // The flag beside each name says whether the option takes a value. `code` is read only when
  // parsing fails.
  if (int code; !ParseCommandArgs("check", args,
                                  {{"in-process", false},
                                   {"only", true},
                                   {"list", false},
                                   {"only-failed", false},
                                   {"json", false},
                                   {"seed", true},
                                   {"timeout", true}},
                                  &p, &code)) {
    return code;
  }
  // Handled before the test for MODULE, so the list can be had without naming one.
  if (p.has("list")) {
    PrintList();
    return kExitOk;
  }
  if (p.positional.size() != 1) return UsageError("check", "expected MODULE");

  uint64_t seed = host::kDefaultSeed;
  // The upper bound is what lets the later casts to uint32_t keep the whole seed.
  if (const std::string *v = p.value("seed");
      v != nullptr && !ParseUnsigned(*v, 0, 0xffffffffu, &seed)) {
    return UsageError("check", "--seed takes a whole number below 2^32");
  }
  uint64_t timeout = kDefaultTimeoutSeconds;
  if (const std::string *v = p.value("timeout");
      v != nullptr && !ParseUnsigned(*v, 1, 3600, &timeout)) {
    return UsageError("check", "--timeout takes seconds from 1 to 3600");
  }
  std::vector<const ContractCheck *> selected;
  // An unknown name is refused before the module is loaded, so a misspelling runs nothing.
  if (const std::string *only = p.value("only")) {
    const ContractCheck *c = host::FindCheck(*only);
    if (c == nullptr) {
      return UsageError("check", "no check named '" + *only + "' (see --list)");
    }
    selected.push_back(c);
  } else {
    for (const ContractCheck &c : host::ContractChecks()) selected.push_back(&c);
  }

  host::LoadResult load;
  // Loaded here even when children do the work, so that a module that cannot be loaded ends the
  // run once as bad input rather than once per check.
  if (!LoadModule(p.positional[0], false, &load)) return kExitBadInput;
  // Taken before the reset below, after which load.module is null.
  const std::string module = load.module->path();
  const bool in_process = p.has("in-process");
  if (!in_process) {
    // Each child loads the module afresh; this process keeps none of its
    // code running.
    load.module.reset();
  }

  std::vector<Result> results;
  for (const ContractCheck *c : selected) {
    CheckOutcome out;
    if (in_process) {
      // The checks share one loaded module here, and the timeout does not apply: a crash or a hang
      // stops the whole run.
      out = c->run({load, static_cast<uint32_t>(seed)});
    } else {
      out = RunInChild(*c, module, static_cast<uint32_t>(seed),
                       static_cast<int>(timeout));
    }
    results.push_back({c, out});
  }

  int passed = 0, failed = 0, skipped = 0;
  for (const Result &r : results) {
    if (Passed(r.outcome.status)) {
      ++passed;
    } else if (Counted(r.outcome.status)) {
      ++failed;
    } else {
      ++skipped;
    }
  }

  // Narrows what is listed, not the totals, which still cover each check that ran.
  const bool only_failed = p.has("only-failed");
  if (p.has("json")) {
    std::printf("{\n  \"module\": %s,\n  \"seed\": %u,\n  \"checks\": [",
                JsonString(module).c_str(), static_cast<unsigned>(seed));
    // Goes before each entry and turns into ",\n" after the first, so there is no trailing comma,
    // and a list with nothing to show is still valid JSON.
    const char *sep = "\n";
    for (const Result &r : results) {
      if (only_failed && !Counted(r.outcome.status)) continue;
      if (only_failed && Passed(r.outcome.status)) continue;
      std::printf("%s    {\"name\": %s, \"description\": %s, \"status\": %s, "
                  "\"detail\": %s}",
                  sep, JsonString(r.check->name).c_str(),
                  JsonString(r.check->description).c_str(),
                  JsonString(host::StatusName(r.outcome.status)).c_str(),
                  JsonString(r.outcome.detail).c_str());
      sep = ",\n";
    }
    std::printf("\n  ],\n  \"passed\": %d,\n  \"failed\": %d,\n  \"skipped\": "
                "%d\n}\n",
                passed, failed, skipped);
  } else {
    std::printf("checking %s (seed %u)\n", module.c_str(),
                static_cast<unsigned>(seed));
    for (const Result &r : results) {
      const CheckStatus s = r.outcome.status;
      if (only_failed && (Passed(s) || !Counted(s))) continue;
      // Crashes and timeouts share the FAILED label with plain failures; the exact status then
      // follows in brackets.
      const bool bad = !Passed(s) && Counted(s);
      std::printf("%-10s %s", bad ? "FAILED" : host::StatusName(s),
                  r.check->name);
      if (bad && s != CheckStatus::kFailed) {
        std::printf(" (%s)", host::StatusName(s));
      }
      std::printf("\n");
      // A skipped check shows its reason too. The detail of a passed one appears only in the JSON
      // form.
      if (!r.outcome.detail.empty() && !Passed(s)) {
        std::printf("           %s\n", r.outcome.detail.c_str());
      }
    }
    if (failed > 0) {
      std::printf("replay with: shader-host check %s --seed %u\n",
                  module.c_str(), static_cast<unsigned>(seed));
    }
    std::printf("%d passed, %d failed", passed, failed);
    if (skipped > 0) std::printf(", %d skipped", skipped);
    std::printf("\n");
  }
  // Skipped checks do not affect the exit code, so a run that skips everything succeeds.
  return failed == 0 ? kExitOk : kExitFailed;
}

// The exit code says whether a result was delivered, not whether the check passed: a failed check
// still exits with kExitOk, because RunInChild takes any other code for a crash.
int RunCheckChild(const Args &args) {
  // MODULE NAME SEED RESULT_FILE, as RunInChild passes them.
  if (args.size() != 4) return kExitBadInput;
  // Comes before the load, as loading a shared library can already run code of its own.
  host::DieQuietlyOnCrash();
  const ContractCheck *check = host::FindCheck(args[1]);
  uint64_t seed = 0;
  if (check == nullptr || !ParseUnsigned(args[2], 0, 0xffffffffu, &seed)) {
    return kExitBadInput;
  }
  const host::LoadResult load = host::Load(args[0]);
  const CheckOutcome out = check->run({load, static_cast<uint32_t>(seed)});
  std::string detail = out.detail;
  // RunInChild reads the detail as a single line, so anything after a line break would be lost.
  for (char &c : detail) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::ofstream result(std::filesystem::u8path(args[3]));
  result << host::StatusName(out.status) << "\n" << detail << "\n";
  // Closing flushes the buffer, so the test below also sees a write that failed late, as on a full
  // disk.
  result.close();
  return result ? kExitOk : kExitFailed;
}

}  // namespace mirel::cli
