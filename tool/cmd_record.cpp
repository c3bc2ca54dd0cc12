// `shader-host record` and `compare`: a module's every output over the
// host's own inputs, written to a record file, or held bit for bit against
// one (or against another module's, on the same inputs). The module runs
// in a child process, as each check does.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "check_report_output.h"
#include "check_runner.h"
#include "child_support.h"
#include "commands.h"
#include "float_cases.h"
#include "golden_compare.h"
#include "module_access.h"
#include "platform_files.h"
#include "record_file.h"
#include "record_job.h"

namespace mirel::cli {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;
using host::FpSetting;

// The differences a report shows; the rest are counted.
constexpr size_t kShownDifferences = 10;

// Padded to eight digits, so that bit patterns line up: 1 becomes 0x00000001.
std::string Hex(uint32_t v) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

// Units of 1024 bytes, to one decimal place: 1536 bytes give "1.5 KiB".
std::string KiB(size_t bytes) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.1f KiB",
                      static_cast<double>(bytes) / 1024.0);
  return buf;
}

// Relies on the steady clock, so a change of the system's time cannot distort a duration.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The run's folder, removed with everything in it at the end.
class Scratch {
 public:
  explicit Scratch(const char *command) : command_(command) {}
  ~Scratch() {
    // Empty when Make was not called or failed, and then there is nothing to remove.
    if (dir_.empty()) return;
    std::error_code ec;
    // A failed removal is reported in `ec` and dropped, so clean-up neither throws over it nor
    // changes the exit code.
    fs::remove_all(fs::u8path(dir_), ec);
  }
  // A copy would remove the same folder when it is destroyed, perhaps while the first is still in
  // use.
  Scratch(const Scratch &) = delete;
  Scratch &operator=(const Scratch &) = delete;
  bool Make(std::string *why) { return MakeScratchDir(command_, &dir_, why); }
  // Builds a path and creates nothing. Make must have succeeded before, or the result is a bare
  // relative name.
  std::string Sub(const char *name) const {
    return (fs::u8path(dir_) / name).u8string();
  }

 private:
  // Not owned: the string must outlive this object, as the literals passed in this file do.
  const char *command_;
  std::string dir_;
};

// Outputs a record holds.
uint64_t Outputs(const host::GoldenRecord &r) {
  // A setting that was not run adds nothing. One that was adds five for each shade entry, two for
  // each info entry and kNotifications: 100 shade and 10 info entries give 520 plus
  // kNotifications.
  uint64_t n = 0;
  for (const host::SettingOutputs &s : r.settings) {
    if (!s.run) continue;
    n += s.shade.size() * 5 + s.info.size() * 2 + host::kNotifications;
  }
  return n;
}

// Names a group of settings: the four rounding modes at one x87
// precision as such, else each.
std::string SettingsNamed(const std::vector<FpSetting> &settings) {
  // The short name needs exactly four settings that share the first one's x87 bit and cover every
  // rounding mode; any other group is listed name by name.
  if (settings.size() == 4) {
    const FpSetting x87 = settings[0] & host::kX87Precision24Bit;
    unsigned modes = 0;
    for (FpSetting s : settings) {
      if ((s & host::kX87Precision24Bit) == x87) {
        modes |= 1u << (s & host::kRoundingBits);
      }
    }
    // Each mode seen has set one bit, so 0xf means all four. A repeated mode leaves a gap: modes
    // 0, 1, 1 and 3 give 0xb, and the settings are then listed.
    if (modes == 0xf) {
      return x87 != 0 ? "the 4 rounding modes at x87 24-bit precision"
                      : "the 4 rounding modes";
    }
  }
  std::string out;
  for (FpSetting s : settings) {
    if (!out.empty()) out += ", ";
    out += host::FpSettingName(s);
  }
  return out;
}

// Serves the text reports; the JSON ones carry this output in a field. It goes to stderr so that
// the report on stdout is not mixed with what the module wrote.
void PrintOutput(const ModuleRun &run) {
  if (run.output.empty()) return;
  (void)std::fputs("what the module's process printed:\n", stderr);
  std::string line;
  const std::string text = SafeText(run.output);
  // Goes one step past the end, so that a last line without a newline is printed too. The test
  // below keeps a final newline from adding an empty line: "a\n" gives one line, "a\n\nb" gives
  // three.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (i < text.size() || !line.empty()) {
        (void)std::fprintf(stderr, "| %s\n", line.c_str());
      }
      line.clear();
    } else {
      line += text[i];
    }
  }
  if (run.output_cut) (void)std::fputs("| ... (more, not kept)\n", stderr);
}

// Prints `text` on stdout; a failed write is exit 2.
int Emit(const std::string &text, int exit_code) {
  (void)std::fputs(text.c_str(), stdout);
  // ferror also catches a write that failed earlier, when the flush itself has nothing left to
  // write and succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    ReportError("cannot write the report to stdout");
    return kExitBadInput;
  }
  return exit_code;
}

// The module as the parent sees it: a file it could load, or exit 2.
bool Inspect(const std::string &path, host::ModuleFile *file) {
  *file = host::InspectModule(path);
  if (file->ok()) return true;
  ReportError(file->message + LoadHint(*file));
  return false;
}

// Runs `file` in a child; an exit code for what is not a run to report on
// (a module that does not load is bad input), -1 otherwise.
int Run(const host::ModuleFile &file, const host::GoldenRecord *inputs_of,
        uint32_t seed, int timeout_seconds, const std::string &scratch,
        ModuleRun *run) {
  *run =
      RunModuleInChild(file, inputs_of, seed, timeout_seconds * 1000, scratch);
  // Other failures stay in `run->kind`, which the caller must still test after a -1.
  if (run->kind == ModuleRun::kNotLoadable) {
    ReportError(run->detail + LoadHint(file));
    return kExitBadInput;
  }
  // Cannot be taken for an exit code, since the callers return early on anything from 0 up.
  return -1;
}

// Adds to its own copy of the caller's fields, which stay in front because ordered_json keeps the
// order of insertion.
Json FailureJson(Json doc, const ModuleRun &run) {
  doc["status"] = host::StatusName(run.status);
  doc["detail"] = SafeText(run.detail);
  doc["output"] = SafeText(run.output);
  doc["output_cut"] = run.output_cut;
  return doc;
}

}  // namespace

// Checks the module and the output path, runs the module in a child, writes the record, then
// reports. Nothing is written to the record file unless the run succeeded, and success is reported
// only after the write. A failed run gives kExitFailed; a bad module, a bad path or a failed write
// gives kExitBadInput.
int RunRecord(const RecordArgs &args) {
  const auto start = Clock::now();
  host::ModuleFile file;
  if (!Inspect(args.module, &file)) return kExitBadInput;
  // Asked before the run, so that a bad path is reported without waiting for the module. The write
  // can still fail later and has its own test.
  if (std::string why = host::CheckOutputPath(args.file); !why.empty()) {
    ReportError(why);
    return kExitBadInput;
  }
  // Destroyed at each return below, which removes the child's files on failure as well.
  Scratch scratch("record");
  std::string why;
  if (!scratch.Make(&why)) {
    ReportError(why);
    return kExitBadInput;
  }
  ModuleRun run;
  const uint32_t seed = args.run.seed ? *args.run.seed : host::kDefaultSeed;
  // The null stands for "no record to take inputs from", so the run depends on the seed.
  if (const int code = Run(file, nullptr, seed, args.run.timeout_seconds,
                           scratch.Sub("run"), &run);
      code >= 0) {
    return code;
  }
  Json doc;
  doc["module"] = SafeText(file.path);
  doc["record"] = SafeText(args.file);
  if (run.kind != ModuleRun::kOk) {
    // With --json a failed run is still reported on stdout, under the same exit code as in text.
    if (args.run.json) {
      return Emit(FailureJson(doc, run).dump(2) + "\n", kExitFailed);
    }
    PrintOutput(run);
    ReportError(run.detail + "; nothing recorded");
    return kExitFailed;
  }
  const std::vector<unsigned char> bytes = host::EncodeRecord(run.record);
  if (std::string error = host::WriteFileAtomically(args.file, bytes);
      !error.empty()) {
    ReportError(error);
    return kExitBadInput;
  }

  const host::GoldenRecord &r = run.record;
  // Split for the text report, which counts the settings that ran and explains the ones that did
  // not.
  std::vector<FpSetting> run_settings, not_run;
  for (const host::SettingOutputs &s : r.settings) {
    (s.run ? run_settings : not_run).push_back(s.setting);
  }
  if (args.run.json) {
    doc["status"] = "recorded";
    doc["seed"] = r.inputs.seed;
    doc["host"] = SafeText(r.host);
    doc["target"] = SafeText(r.target);
    doc["settings"] = Json::array();
    for (const host::SettingOutputs &s : r.settings) {
      doc["settings"].push_back(
          {{"name", host::FpSettingName(s.setting)},
           {"applies", host::WhereFpSettingApplies(s.setting)},
           {"run", s.run}});
    }
    doc["shade_inputs"] = r.inputs.shade.size();
    doc["flags_inputs"] = r.inputs.info_flags.size();
    doc["outputs"] = Outputs(r);
    doc["bytes"] = bytes.size();
    doc["seconds"] = SecondsSince(start);
    doc["output"] = SafeText(run.output);
    doc["output_cut"] = run.output_cut;
    return Emit(doc.dump(2) + "\n", kExitOk);
  }
  PrintOutput(run);
  std::string text;
  // One reason is given for the whole group, taken from its first setting, so the wording relies
  // on the settings not run sharing it.
  if (!not_run.empty()) {
    text += "note: " + SettingsNamed(not_run) + " apply to " +
            host::WhereFpSettingApplies(not_run[0]) + ": not recorded on " +
            r.target + "\n";
  }
  text += "recorded " + std::to_string(Outputs(r)) + " outputs of " +
          SafeText(file.path) + " (" + std::to_string(r.inputs.shade.size()) +
          " shade calls and " + std::to_string(r.inputs.info_flags.size()) +
          " describe calls in each of " + std::to_string(run_settings.size()) +
          " settings), seed " + std::to_string(r.inputs.seed) + ", " +
          KiB(bytes.size()) + ": " + SafeText(args.file) + "\n";
  return Emit(text, kExitOk);
}

namespace {

// What is compared against: a record read from a file, or a second module.
struct Against {
  bool is_record = false;
  std::string path;
  host::ModuleFile module;  // when not a record
  // Decoded from the file or, for a second module, filled in by RunCompare after that module's
  // run, so that one comparison serves both cases.
  host::GoldenRecord record;
};

// Reads the second argument of compare: a module file (by its headers) or
// a record; anything else is exit 2, naming it.
bool ReadAgainst(const std::string &path, Against *out) {
  out->path = path;
  const host::ModuleFile module = host::InspectModule(path);
  const host::LoadStatus status = module.status;
  // A library of any kind is meant as a module; anything else, a missing
  // file or a folder included, as a record, and the reader says why not.
  if (status == host::LoadStatus::kOk ||
      status == host::LoadStatus::kWrongArchitecture ||
      status == host::LoadStatus::kLoadFailed) {
    // A library this host cannot use ends here with the module's own message, instead of a
    // puzzling one about a malformed record.
    if (!module.ok()) {
      ReportError(module.message + LoadHint(module));
      return false;
    }
    out->module = module;
    return true;
  }
  std::vector<unsigned char> bytes;
  if (std::string error =
          host::ReadWholeFile(path, host::kMaxRecordBytes, &bytes);
      !error.empty()) {
    ReportError(error);
    return false;
  }
  const host::RecordRead read =
      host::DecodeRecord(bytes.data(), bytes.size(), &out->record);
  // The hint on what compare accepts is added for a foreign file alone; other problems give just
  // their reason.
  if (!read.ok()) {
    ReportError(path + ": " + read.why +
                (read.problem == host::RecordProblem::kForeign
                     ? "; compare takes a record made by shader-host "
                       "record, or a second module"
                     : ""));
    return false;
  }
  // Set only once the record has decoded. After a false return `out` may be partly filled and must
  // not be used.
  out->is_record = true;
  return true;
}

// One line of the report: the settings skipped for the same reason, and that reason in words.
struct SkipNote {
  std::vector<FpSetting> settings;
  std::string note;
};

// The settings not compared, grouped by why, in words.
std::vector<SkipNote> SkipNotes(const host::Comparison &c, const Against &a) {
  std::vector<SkipNote> notes;
  const std::string here = host::ThisTarget();
  const std::string made =
      a.is_record ? " (made on " + SafeText(a.record.target) + ")" : "";
  // One pass per reason, which fixes the order of the notes: 0 for settings the second side has, 1
  // for those only the first has, 2 for those neither has.
  for (int group = 0; group < 3; ++group) {
    SkipNote n;
    for (const host::SkippedSetting &s : c.skipped) {
      const int g = s.in_second ? 0 : s.in_first ? 1 : 2;
      if (g == group) n.settings.push_back(s.setting);
    }
    // Besides avoiding an empty note, this protects the read of `settings[0]` below.
    if (n.settings.empty()) continue;
    const std::string where = host::WhereFpSettingApplies(n.settings[0]);
    n.note = SettingsNamed(n.settings);
    if (group == 0) {
      n.note += ": in the record";
      n.note += made;
      n.note += ", but they apply to " + where;
      n.note += " and this host is " + here;
      n.note += ": not compared";
    } else if (group == 1) {
      n.note += ": not in the record";
      n.note += made;
      n.note += ": not compared";
    } else if (a.is_record) {
      n.note += ": they apply to " + where;
      n.note += ", and neither this host (" + here;
      n.note += ") nor the record";
      n.note += made;
      n.note += " ran them";
    } else {
      // Both modules ran on this host, so there is a single target to name.
      n.note += ": they apply to " + where;
      n.note += ": not run on " + here;
    }
    notes.push_back(n);
  }
  return notes;
}

// Gives the correctly rounded result in two forms: words as the return value, and a value in
// `*json`. Where there is no such result, the words are empty and `*json` is null.
std::string CorrectlyRoundedText(const host::GoldenInputs &in,
                                 const host::Difference &d, Json *json) {
  uint32_t bits = 0;
  if (!host::CorrectlyRounded(in, d, &bits)) {
    *json = nullptr;
    return {};
  }
  // No single bit pattern is right for a NaN, so no hex value is given.
  if (host::IsNanBits(bits)) {
    *json = "any quiet NaN";
    return "any quiet NaN keeps the contract";
  }
  *json = Hex(bits);
  return "correctly rounded " + Hex(bits);
}

// Null means that the difference is not confined to a NaN's payload or sign. The caller must turn
// it into a JSON null, not build a string from it.
const char *NanOnlyKey(host::NanOnly kind) {
  switch (kind) {
    case host::NanOnly::kPayload: return "payload";
    case host::NanOnly::kSign: return "sign";
    case host::NanOnly::kPayloadAndSign: return "payload and sign";
    case host::NanOnly::kNo: break;
  }
  return nullptr;
}

}  // namespace

// Runs the first module on the record's inputs or, with no record, both modules on inputs from one
// seed. Either way CompareRecords gets two records. Equal bits give kExitOk, a difference or a
// failed run kExitFailed, and sides that cannot be compared kExitBadInput.
int RunCompare(const CompareArgs &args) {
  const auto start = Clock::now();
  host::ModuleFile file;
  if (!Inspect(args.module, &file)) return kExitBadInput;
  Against against;
  if (!ReadAgainst(args.against, &against)) return kExitBadInput;
  // The record's own inputs are used, so a seed given here would have no effect; it is refused
  // rather than ignored.
  if (against.is_record && args.run.seed) {
    return UsageError("compare",
                      "--seed is for two modules: a record brings the seed "
                      "of its inputs (" +
                          std::to_string(against.record.inputs.seed) + ")");
  }
  Scratch scratch("compare");
  std::string why;
  if (!scratch.Make(&why)) {
    ReportError(why);
    return kExitBadInput;
  }
  const uint32_t seed = args.run.seed ? *args.run.seed : host::kDefaultSeed;
  ModuleRun first, second;
  if (const int code =
          Run(file, against.is_record ? &against.record : nullptr, seed,
              args.run.timeout_seconds, scratch.Sub("first"), &first);
      code >= 0) {
    return code;
  }
  // After a failed first run there is nothing to compare the second with, so it is not started. A
  // folder of its own keeps the two runs' files apart.
  if (!against.is_record && first.kind == ModuleRun::kOk) {
    if (const int code =
            Run(against.module, nullptr, seed, args.run.timeout_seconds,
                scratch.Sub("second"), &second);
        code >= 0) {
      return code;
    }
    // From here on the second module's outputs are handled like a record's. A failed run is copied
    // too, but the test of `failed` returns before the copy is used.
    against.record = second.record;
  }

  Json doc;
  doc["module"] = SafeText(file.path);
  doc["against"] =
      SafeText(against.is_record ? against.path : against.module.path);
  doc["against_kind"] = against.is_record ? "record" : "module";
  // `second` is judged only when there are two modules, since with a record it was never run. If
  // the first failed, that is the failure reported.
  const ModuleRun *failed =
      first.kind != ModuleRun::kOk                          ? &first
      : !against.is_record && second.kind != ModuleRun::kOk ? &second
                                                            : nullptr;
  if (failed != nullptr) {
    if (args.run.json) {
      return Emit(FailureJson(doc, *failed).dump(2) + "\n", kExitFailed);
    }
    PrintOutput(*failed);
    ReportError(failed->detail + "; nothing to compare");
    return kExitFailed;
  }

  // The counts cover all differences, while `kept` holds only the first few, up to
  // kShownDifferences.
  const host::Comparison c =
      host::CompareRecords(first.record, against.record, kShownDifferences);
  // Outputs of different inputs say nothing about each other, so this is an error and not a
  // difference.
  if (!c.inputs_differ.empty()) {
    ReportError(c.inputs_differ);
    return kExitBadInput;
  }
  // Must come before any verdict: zero differences among zero outputs would otherwise be reported
  // as the same bits.
  if (c.compared == 0) {
    ReportError(against.path +
                ": holds no outputs that this host runs: nothing to compare");
    return kExitBadInput;
  }
  // Either side's inputs would do, as they have just been found to agree.
  const host::GoldenInputs &in = first.record.inputs;
  const std::vector<SkipNote> notes = SkipNotes(c, against);
  const std::string other = against.is_record ? "the record" : "the other";

  if (args.run.json) {
    doc["status"] = c.differences == 0 ? "same" : "different";
    doc["seed"] = in.seed;
    doc["recorded_by"] = SafeText(against.record.host);
    doc["recorded_on"] = SafeText(against.record.target);
    doc["compared_on"] = host::ThisTarget();
    doc["settings"] = Json::array();
    // Lists every setting, each marked as compared until a skip note names it and supplies the
    // reason.
    for (FpSetting s : host::AllFpSettings()) {
      Json j = {{"name", host::FpSettingName(s)},
                {"compared", true},
                {"differences", c.by_setting[host::FpSettingIndex(s)]},
                {"nan_only", c.nan_only_by_setting[host::FpSettingIndex(s)]},
                {"note", ""}};
      for (const SkipNote &n : notes) {
        for (FpSetting t : n.settings) {
          // The comma operator puts both assignments under the `if`; with a semicolon between
          // them, the note would be set for every setting.
          if (t == s) j["compared"] = false, j["note"] = n.note;
        }
      }
      doc["settings"].push_back(j);
    }
    doc["outputs"] = c.compared;
    doc["differences"] = c.differences;
    doc["nan_only"] = c.nan_only;
    Json by_field = Json::object();
    // Fields without differences are listed too, with zeros, whereas the text report leaves them
    // out.
    for (int f = 0; f < host::kOutputFields; ++f) {
      by_field[host::OutputFieldName(static_cast<host::OutputField>(f))] = {
          {"differences", c.by_field[f]}, {"nan_only", c.nan_only_by_field[f]}};
    }
    doc["by_field"] = by_field;
    doc["shown"] = Json::array();
    for (const host::Difference &d : c.kept) {
      Json j;
      j["field"] = host::OutputFieldName(d.field);
      j["setting"] = host::FpSettingName(d.setting);
      j["input"] = host::DescribeInput(in, d);
      j["module"] = Hex(d.first);
      j["against"] = Hex(d.second);
      const char *nan = NanOnlyKey(d.nan_only);
      j["nan_only"] = nan != nullptr ? Json(nan) : Json(nullptr);
      j["one_signalling"] = d.one_signalling;
      Json rounded;
      (void)CorrectlyRoundedText(in, d, &rounded);
      j["correctly_rounded"] = rounded;
      doc["shown"].push_back(j);
    }
    doc["seconds"] = SecondsSince(start);
    // The two outputs are joined with no mark between them, and a cut in either sets `output_cut`.
    // With a record, `second` adds nothing.
    doc["output"] = SafeText(first.output + second.output);
    doc["output_cut"] = first.output_cut || second.output_cut;
    return Emit(doc.dump(2) + "\n", c.differences == 0 ? kExitOk : kExitFailed);
  }

  PrintOutput(first);
  // Prints nothing for a record, because `second` was then never run and its output is empty.
  PrintOutput(second);
  std::string text = "comparing " + SafeText(file.path) + " with ";
  if (against.is_record) {
    text += SafeText(against.path) + " (recorded by " +
            SafeText(against.record.host) + " on " +
            SafeText(against.record.target) + ", seed " +
            std::to_string(in.seed) + ")\n";
  } else {
    text += SafeText(against.module.path) + " (seed " +
            std::to_string(in.seed) + ")\n";
  }
  for (const SkipNote &n : notes) text += "note: " + n.note + "\n";
  for (const host::Difference &d : c.kept) {
    const std::string input = host::DescribeInput(in, d);
    text += host::OutputFieldName(d.field);
    text += ", " + host::FpSettingName(d.setting);
    text += ": " + input;
    // With an empty input text the colon and space before it already separate the words, so a
    // leading space here would double it.
    text += input.empty() ? "gives " : " gives ";
    text += Hex(d.first);
    text += ", " + other;
    text += " " + Hex(d.second);
    if (d.nan_only != host::NanOnly::kNo) {
      text += std::string(": ") + host::NanOnlyText(d.nan_only);
      if (d.one_signalling) text += " (signalling on one side)";
    }
    // Filled only because the function gives both forms; the text report uses the returned words.
    Json unused;
    const std::string rounded = CorrectlyRoundedText(in, d, &unused);
    if (!rounded.empty()) text += "; " + rounded;
    text += "\n";
  }
  // With 25 differences and 10 of them kept, this adds "... and 15 more".
  if (c.differences > c.kept.size()) {
    text +=
        "... and " + std::to_string(c.differences - c.kept.size()) + " more\n";
  }
  const std::string settings =
      std::to_string(c.settings_compared.size()) + " settings";
  if (c.differences == 0) {
    text += "the same bits: all " + std::to_string(c.compared) +
            " outputs in " + settings + "\n";
    return Emit(text, kExitOk);
  }
  text += std::to_string(c.differences) + " of " + std::to_string(c.compared) +
          " outputs in " + settings + " differ (";
  // Cleared by the first field printed rather than the first one looked at, so skipped fields
  // leave no stray comma.
  bool first_field = true;
  for (int f = 0; f < host::kOutputFields; ++f) {
    if (c.by_field[f] == 0) continue;
    if (!first_field) text += ", ";
    first_field = false;
    text +=
        std::string(host::OutputFieldName(static_cast<host::OutputField>(f))) +
        " " + std::to_string(c.by_field[f]);
  }
  // Has no trailing space because the first setting brings its own, and later ones bring a comma
  // and a space.
  text += "; under";
  bool first_setting = true;
  for (FpSetting s : c.settings_compared) {
    const uint64_t n = c.by_setting[host::FpSettingIndex(s)];
    if (n == 0) continue;
    text += std::string(first_setting ? " " : ", ") + host::FpSettingName(s) +
            " " + std::to_string(n);
    first_setting = false;
  }
  text += ")";
  // Zero differences have already returned above, so equality here means at least one. Only the
  // wording changes: differences confined to NaN bits still end in kExitFailed.
  if (c.nan_only == c.differences) {
    text +=
        "; every one only in a NaN's payload or sign, which the contract "
        "leaves open for a quiet NaN, but the bits are not the same";
  } else if (c.nan_only > 0) {
    text += "; " + std::to_string(c.nan_only) +
            " of them only in a NaN's payload or sign";
  }
  text += "\n";
  return Emit(text, kExitFailed);
}

}  // namespace mirel::cli
