/*
 * Runs the selected checks with the checks they depend on, and gathers their records. RunChecks
 * plans one slot per check, then runs them in turn in this process or gives each a child process,
 * at most settings.jobs at a time. Readiness holds a slot back until its preconditions are done,
 * or skips it when one blocks it. A child answers through a result file, and Judge makes the
 * outcome from that file or from how the child ended. RunOneChild takes the same path for a single
 * request.
 */
#include "check_runner.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>

#include "check_child.h"
#include "child_support.h"
#include "platform_library.h"
#include "platform_process.h"

namespace mirel::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using host::CheckStatus;
using host::ContractCheck;

// Set by RunHere and not cleared again, so it holds for the rest of the process: a later
// in-process run will also keep its module loaded.
bool g_left_thread_in_module = false;

// One check's place in a run.
struct Slot {
  const ContractCheck *check = nullptr;
  bool selected =
      false;  // reported whatever its result; else only if not passed
  enum State { kWaiting, kRunning, kDone } state = kWaiting;
  CheckRecord record;
  // Held from Launch to Collect; null before and after, and when the process could not be started.
  std::unique_ptr<host::ChildProcess> child;
  Clock::time_point started;
  std::string scratch, result_file, output_file;
};

// The slots come in the order WithPreconditions gives. A check that was only pulled in as a
// precondition has selected false, which Reported later uses to keep it quiet if it passed.
std::vector<Slot> Plan(const std::vector<const ContractCheck *> &selected) {
  std::vector<Slot> slots;
  for (const ContractCheck *c : WithPreconditions(selected)) {
    bool chosen = false;
    for (const ContractCheck *s : selected) chosen = chosen || s == c;
    Slot slot;
    slot.check = c;
    slot.selected = chosen;
    slot.record.check = c;
    slots.push_back(std::move(slot));
  }
  return slots;
}

// A check only needed by the selection is reported when it is why the
// selection could not run.
bool Reported(const Slot &slot) {
  const CheckStatus s = slot.record.outcome.status;
  return slot.selected ||
         (s != CheckStatus::kPassed && s != CheckStatus::kSkipped);
}

enum class Ready { kWait, kGo, kSkip };

// Whether every check `slot` needs has passed; if one did not, why it is
// skipped.
Ready Readiness(const Slot &slot, const std::vector<Slot> &slots,
                std::string *why) {
  // Asked before the preconditions, so a check that does not apply here is skipped at once instead
  // of waiting for others to finish.
  const std::string elsewhere = host::NotApplicableHere(slot.check->applies);
  if (!elsewhere.empty()) {
    *why = elsewhere;
    return Ready::kSkip;
  }
  for (const ContractCheck *need : host::Preconditions(*slot.check)) {
    for (const Slot &other : slots) {
      if (other.check != need) continue;
      if (other.state != Slot::kDone) return Ready::kWait;
      *why = host::BlockedBy(*slot.check, *need, other.record.outcome);
      // An empty reason means this precondition does not stand in the way, and the next one is
      // looked at. A precondition that has no slot is passed over.
      if (!why->empty()) return Ready::kSkip;
    }
  }
  return Ready::kGo;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> ChildArgs(const ChildRequest &request) {
  std::vector<std::string> args = {kCheckChildCommand};
  for (std::string &a : EncodeChildRequest(request)) args.push_back(a);
  return args;
}

void Launch(Slot &slot, const host::ModuleFile &file,
            const CheckRunSettings &settings) {
  slot.state = Slot::kRunning;
  // Taken before the process starts, so start-up time counts towards the deadline and the reported
  // seconds.
  slot.started = Clock::now();
  ChildRequest request;
  request.check = slot.check->name;
  request.file = file;
  request.seed = settings.seed;
  request.timeout_ms = settings.timeout_ms;
  request.scratch_dir = slot.scratch;
  request.result_file = slot.result_file;
  const std::vector<std::string> args = ChildArgs(request);
  host::ChildOptions options;
  options.output_file = slot.output_file;
  options.die_with_parent = true;
  std::string error;
  slot.child =
      host::ChildProcess::Start(host::ExecutablePath(), args, options, &error);
  // The slot goes straight to done, so RunInChildren reports it at once and does not wait on a
  // null child.
  if (slot.child == nullptr) {
    slot.state = Slot::kDone;
    slot.record.outcome = {CheckStatus::kCrashed,
                           "could not start the check's process: " + error};
  }
}

// `what` names the child's work in its detail: "check", "run".
host::CheckOutcome Judge(const host::ChildResult &child,
                         const std::string &result_file, int timeout_ms,
                         const std::string &what) {
  // Tested before the result file is read, so a child that ran out of time counts as timed out
  // whatever it had written.
  if (child.kind == host::ChildResult::kTimedOut) {
    return {CheckStatus::kTimedOut, "no result within " +
                                        std::to_string(timeout_ms / 1000) +
                                        " s: the module hangs, or the " + what +
                                        " needs longer (--timeout)"};
  }
  host::CheckOutcome outcome;
  // A readable result wins over how the process ended. A child that died after its crash note was
  // written is thus reported with the note's detail, not the general text below.
  if (ReadChildResult(result_file, &outcome)) return outcome;
  const std::string process = "the " + what + "'s process";
  switch (child.kind) {
    case host::ChildResult::kCrashed:
      return {CheckStatus::kCrashed, process + " died: " + child.why};
    case host::ChildResult::kExited:
      return {CheckStatus::kCrashed, process + " exited with code " +
                                         std::to_string(child.exit_code) +
                                         " and no result"};
    default: return {CheckStatus::kCrashed, process + " did not start"};
  }
}

void Collect(Slot &slot, int timeout_ms) {
  slot.record.seconds = SecondsSince(slot.started);
  slot.record.outcome =
      Judge(slot.child->result(), slot.result_file, timeout_ms, "check");
  slot.record.output =
      ReadKeptOutput(slot.output_file, &slot.record.output_cut);
  slot.child.reset();
  std::error_code ec;
  // Has to come after the reads above, because the result and output files lie in this folder. A
  // failed removal is ignored and does not change the outcome.
  fs::remove_all(fs::u8path(slot.scratch), ec);
  slot.state = Slot::kDone;
}

void RunInChildren(std::vector<Slot> &slots, const host::ModuleFile &file,
                   const CheckRunSettings &settings,
                   const std::function<void(Slot &)> &done) {
  // Each round starts what is ready, sleeps until a child ends or the nearest deadline comes, and
  // collects what has ended. It returns when nothing runs or waits. settings.jobs must be at least
  // 1 for anything to start.
  for (;;) {
    size_t running = 0, left = 0;
    for (Slot &slot : slots) {
      if (slot.state == Slot::kRunning) ++running;
    }
    for (Slot &slot : slots) {
      // Decided in the table's order as far as the jobs go, so that with
      // one job the checks end in that order.
      if (running >= settings.jobs) break;
      if (slot.state != Slot::kWaiting) continue;
      std::string why;
      const Ready ready = Readiness(slot, slots, &why);
      if (ready == Ready::kSkip) {
        // Marked done before the pass goes on, so a later slot that needs this one can be decided
        // in the same pass.
        slot.state = Slot::kDone;
        slot.record.outcome = {CheckStatus::kSkipped, why};
        done(slot);
      } else if (ready == Ready::kGo) {
        Launch(slot, file, settings);
        if (slot.state == Slot::kDone) {
          done(slot);
        } else {
          ++running;
        }
      }
    }
    std::vector<host::ChildProcess *> children;
    Clock::time_point first_deadline = Clock::time_point::max();
    // The child is told to end itself after timeout_ms. The parent allows kParentGraceMs more, so
    // its own kill is the fallback for a child that did not.
    const auto limit =
        std::chrono::milliseconds(settings.timeout_ms + kParentGraceMs);
    for (Slot &slot : slots) {
      if (slot.state == Slot::kWaiting) ++left;
      if (slot.state != Slot::kRunning) continue;
      children.push_back(slot.child.get());
      first_deadline = std::min(first_deadline, slot.started + limit);
    }
    if (children.empty()) {
      if (left == 0) return;
      continue;  // what was skipped just now may free the rest
    }
    // A deadline that has already passed gives a negative wait, raised to 0 below so that the
    // overdue child is dealt with at once.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        first_deadline - Clock::now());
    host::WaitForAnyChild(children,
                          static_cast<int>(std::max<int64_t>(wait.count(), 0)));
    for (Slot &slot : slots) {
      if (slot.state != Slot::kRunning) continue;
      if (!slot.child->Ended()) {
        // The wait may have ended because of another child, so one that is still within its own
        // limit is left running for the next round.
        if (Clock::now() < slot.started + limit) continue;
        slot.child->KillAsTimedOut();
      }
      Collect(slot, settings.timeout_ms);
      done(slot);
    }
  }
}

// Runs the slots in order with no child to contain a crash or enforce the time limit; timeout_ms
// is only handed to the check. Only a skip is told apart from the other answers of Readiness, so
// preconditions must stand before the checks that need them.
void RunHere(std::vector<Slot> &slots, const host::ModuleFile &file,
             const CheckRunSettings &settings,
             const std::function<void(Slot &)> &done) {
  host::LoadResult load;
  bool loaded = false;
  for (Slot &slot : slots) {
    std::string why;
    slot.state = Slot::kDone;
    if (Readiness(slot, slots, &why) == Ready::kSkip) {
      slot.record.outcome = {CheckStatus::kSkipped, why};
      done(slot);
      continue;
    }
    // Opened once, at the first check that needs the module, and shared by the later ones.
    // File-only checks placed before it run with nothing loaded.
    if (slot.check->needs != host::CheckNeeds::kFile && !loaded) {
      load = host::Open(file);
      loaded = true;
    }
    const Clock::time_point start = Clock::now();
    const host::CheckContext ctx{
        file, slot.check->needs != host::CheckNeeds::kFile ? &load : nullptr,
        settings.seed, slot.scratch, settings.timeout_ms};
    slot.record.outcome = host::RunCheck(*slot.check, ctx);
    slot.record.seconds = SecondsSince(start);
    if (slot.record.outcome.left_thread_in_module) {
      g_left_thread_in_module = true;
    }
    done(slot);
  }
  // A thread still inside the module must not have it unloaded under it.
  if (g_left_thread_in_module) (void)load.module.release();
}

}  // namespace

std::vector<const ContractCheck *> WithPreconditions(
    const std::vector<const ContractCheck *> &selected) {
  std::vector<const ContractCheck *> out;
  // Walks the table and not the selection, so the result is in table order without duplicates,
  // however the selection was written: choosing only a check that needs an earlier one gives the
  // earlier one first.
  for (const ContractCheck &c : host::ContractChecks()) {
    bool wanted = false;
    for (const ContractCheck *s : selected) {
      wanted = wanted || s == &c;
      for (const ContractCheck *p : host::Preconditions(*s)) {
        wanted = wanted || p == &c;
      }
    }
    if (wanted) out.push_back(&c);
  }
  return out;
}

std::vector<CheckRecord> RunChecks(
    const host::ModuleFile &file,
    const std::vector<const ContractCheck *> &selected,
    const CheckRunSettings &settings,
    const std::function<void(const CheckRecord &, bool reported)> &finished) {
  std::vector<Slot> slots = Plan(selected);
  for (Slot &slot : slots) {
    // Each check has a folder named after it, so parallel children do not write over each other's
    // files. An error in making it is not reported here.
    const fs::path dir = fs::u8path(settings.scratch_dir) / slot.check->name;
    std::error_code ec;
    fs::create_directories(dir, ec);
    slot.scratch = dir.u8string();
    slot.result_file = (dir / "result").u8string();
    slot.output_file = (dir / "output").u8string();
  }
  // The callback hears of every slot, including preconditions that will not be in the returned
  // records; its second argument tells them apart.
  auto done = [&](Slot &slot) { finished(slot.record, Reported(slot)); };
  if (settings.in_process) {
    RunHere(slots, file, settings, done);
  } else {
    RunInChildren(slots, file, settings, done);
  }
  std::vector<CheckRecord> records;
  // Records are moved out only after the run, when no callback or Readiness call still reads them.
  // They keep the table's order, not the order in which children finished.
  for (Slot &slot : slots) {
    if (Reported(slot)) records.push_back(std::move(slot.record));
  }
  return records;
}

bool LeftThreadInModule() { return g_left_thread_in_module; }

// Blocks until the child ends or its limit and grace are over. Unlike RunChecks it neither makes
// nor removes folders, so the paths in the request must be usable already.
ChildRun RunOneChild(const ChildRequest &request,
                     const std::string &output_file) {
  const host::ChildResult child =
      host::RunChild(host::ExecutablePath(), ChildArgs(request),
                     request.timeout_ms + kParentGraceMs, output_file);
  ChildRun run;
  run.outcome = Judge(child, request.result_file, request.timeout_ms, "run");
  run.output = ReadKeptOutput(output_file, &run.output_cut);
  return run;
}

}  // namespace mirel::cli
