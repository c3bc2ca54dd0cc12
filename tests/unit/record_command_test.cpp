// `shader-host record` and `compare` as a module author's CI runs them.
// Held against a record of the real module, each module that differs from
// it in a narrow way is named for the field it changed, with whether only a
// NaN's payload or sign differs, even where `check` lets it pass; the real
// module holds to its own record and to the records made on other targets;
// and a file that is not a whole record of this format, a module that
// cannot be loaded, or bad arguments are refused by name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "module_under_test.h"

namespace mirel::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr bool k32BitX86 =
#if defined(__i386__)
    true;
#else
    false;
#endif

class RecordCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::u8path(FreshTestFolder("record-scratch"));
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  ToolRun Run(const std::vector<std::string> &args) {
    return RunShaderHost(args, dir_.u8string(), true);
  }
  std::string Path(const std::string &name) const {
    return (dir_ / fs::u8path(name)).u8string();
  }
  static std::string Fixture(const std::string &name) {
    return BuildFile("fixtures/" + name + ".shd");
  }
  // A record of the module under test, made here.
  std::string RecordOfTheModule() {
    std::string file = Path("Mirel.rec");
    const ToolRun r = Run({"record", ModulePath(), file});
    EXPECT_EQ(0, r.exit_code) << r.output << r.errors;
    return file;
  }
  static std::vector<unsigned char> Bytes(const std::string &path) {
    std::ifstream in(fs::u8path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in),
            std::istreambuf_iterator<char>()};
  }
  static void Write(const std::string &path,
                    const std::vector<unsigned char> &bytes) {
    std::ofstream out(fs::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
  }
  fs::path dir_;
};

// The fields and settings of a compare report with differences beyond a
// NaN's payload or sign (different compilers propagate a different one of
// two NaN operands, so a fixture built apart may differ from the real
// module in those as well).
std::set<std::string> FieldsBeyondNan(const Json &report) {
  std::set<std::string> out;
  for (const auto &[name, f] : report.at("by_field").items()) {
    if (f.at("differences") > f.at("nan_only")) out.insert(name);
  }
  return out;
}

const Json *Setting(const Json &report, const std::string &name) {
  for (const Json &s : report.at("settings")) {
    if (s.at("name") == name) return &s;
  }
  return nullptr;
}

// A difference the report must show.
struct Shown {
  const char *input = nullptr;    // its input, as the report gives it
  const char *gives = nullptr;    // what the module gave
  const char *against = nullptr;  // what the record holds
  const char *nan_only = "";      // "payload", "sign", ...; "" for none
  bool one_signalling = false;
};

// A row of the table, written as what it expects.
struct CompareCase {
  const char *module;  // a fixture, or "" for the module under test
  int exit_code = 1;
  const char *status = "different";  // "same", "crashed", "timed out"
  // Exactly the fields with differences beyond a NaN's payload or sign.
  std::set<std::string> fields = {};
  // Fields that must have differences only in a NaN's payload or sign.
  std::set<std::string> nan_fields = {};
  Shown shown = {};  // none when its input is null
  // A setting with no difference beyond a NaN's, and one with some.
  const char *same_under = nullptr;
  const char *differs_under = nullptr;
  std::vector<std::string> options = {};

  CompareCase Status(int code, const char *s) const {
    CompareCase c = *this;
    c.exit_code = code, c.status = s;
    return c;
  }
  CompareCase Beyond(const std::set<std::string> &f) const {
    CompareCase c = *this;
    c.fields = f;
    return c;
  }
  CompareCase NanOnly(const std::set<std::string> &f) const {
    CompareCase c = *this;
    c.nan_fields = f;
    return c;
  }
  CompareCase Showing(const Shown &d) const {
    CompareCase c = *this;
    c.shown = d;
    return c;
  }
  CompareCase Under(const char *same, const char *differs) const {
    CompareCase c = *this;
    c.same_under = same, c.differs_under = differs;
    return c;
  }
  CompareCase With(const std::vector<std::string> &o) const {
    CompareCase c = *this;
    c.options = o;
    return c;
  }
};

std::ostream &operator<<(std::ostream &os, const CompareCase &c) {
  return os << (*c.module != '\0' ? c.module : "the module under test");
}

const std::set<std::string> kColor = {"filteredColor[0]", "filteredColor[1]",
                                      "filteredColor[2]"};

const CompareCase kCompareCases[] = {
    CompareCase{""}.Status(0, "same"),
    // -0 tidied to +0: check fails it too, but says nothing of the rest.
    CompareCase{"ZeroLosesSign"}
        .Beyond(kColor)
        .Showing({"0x00000000 * 0x80000000", "0x00000000", "0x80000000"})
        .Under(nullptr, "downward"),
    // Passes every check: the contract allows any quiet NaN.
    CompareCase{"CanonicalizesNan"}.NanOnly(kColor).Showing(
        {"0x00000000 * 0x7f800000", "0x7fc00000", "0xffc00000", "sign"}),
    // Differs only where a multiply by 1 quiets a signalling NaN.
    CompareCase{"ShortcutForFilterOne"}.NanOnly(kColor).Showing(
        {"0x7f800001 * 0x3f800000", "0x7f800001", "0x7fc00001", "payload",
         true}),
    CompareCase{"FlushesSubnormals"}.Beyond(kColor).Showing(
        {"0x00000001 * 0x3f7fffff", "0x00000000", "0x00000001"}),
    CompareCase{"ForcesNearest"}.Beyond(kColor).Under("nearest", "upward"),
    // Rounds twice only at 24-bit x87 precision, in the subnormal range;
    // on x86-64 its x87 multiply only picks another NaN.
    k32BitX86 ? CompareCase{"X87Rounding"}.Beyond(kColor).Under(
                    "nearest", "nearest (x87 24-bit)")
              : CompareCase{"X87Rounding"}.NanOnly(kColor),
    CompareCase{"AlphaThroughFloat"}.NanOnly({"alpha"}).Showing(
        {"source alpha 0x7f800001", "0x7fc00001", "0x7f800001", "payload",
         true}),
    CompareCase{"ClearsOtherFlags"}.Beyond({"flags"}).Showing(
        {"flags 0xfffffffe", "0x00000001", "0xffffffff"}),
    // State kept from VelkShaderFinish, which the first setting ends with.
    CompareCase{"AfterFinishShadesBlack"}.Beyond(kColor).Under("nearest",
                                                               "downward"),
    CompareCase{"CrashesInShade"}.Status(1, "crashed"),
    CompareCase{"HangsInShade"}.Status(1, "timed out").With({"--timeout", "1"}),
};

class RecordFixtureTest : public RecordCommandTest,
                          public ::testing::WithParamInterface<CompareCase> {};

TEST_P(RecordFixtureTest, ComparesWithTheModulesRecord) {
  const CompareCase &c = GetParam();
  const std::string record = RecordOfTheModule();
  std::vector<std::string> args = {
      "compare", *c.module != '\0' ? Fixture(c.module) : ModulePath(), record,
      "--json"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  const ToolRun run = Run(args);
  EXPECT_EQ(c.exit_code, run.exit_code) << run.errors;
  Json report;
  ASSERT_NO_THROW(report = Json::parse(run.output))
      << run.output << "\nstderr:\n"
      << run.errors;
  EXPECT_EQ(c.status, report.value("status", "")) << report.dump(1);
  if (std::string(c.status) != "same" && std::string(c.status) != "different") {
    EXPECT_NE("", report.value("detail", "")) << report.dump(1);
    return;
  }

  EXPECT_EQ(c.fields, FieldsBeyondNan(report)) << report.dump(1);
  for (const std::string &f : c.nan_fields) {
    EXPECT_GT(report["by_field"][f].value("nan_only", 0), 0)
        << f << ": " << report.dump(1);
  }
  const uint64_t differences = report.value("differences", uint64_t{0});
  EXPECT_EQ(c.exit_code == 0, differences == 0);
  if (c.fields.empty()) {
    EXPECT_EQ(differences, report.value("nan_only", uint64_t{0}))
        << "only NaN payloads or signs differ";
  }
  if (c.same_under != nullptr) {
    const Json *s = Setting(report, c.same_under);
    ASSERT_NE(nullptr, s) << c.same_under;
    EXPECT_EQ(s->at("differences"), s->at("nan_only")) << s->dump();
  }
  if (c.differs_under != nullptr) {
    const Json *s = Setting(report, c.differs_under);
    ASSERT_NE(nullptr, s) << c.differs_under;
    EXPECT_GT(s->at("differences"), s->at("nan_only")) << s->dump();
  }
  if (c.shown.input != nullptr) {
    const Shown &want = c.shown;
    bool shown = false;
    for (const Json &d : report.at("shown")) {
      const std::string nan =
          d.at("nan_only").is_null() ? "" : d.value("nan_only", "");
      shown = shown ||
              (d.value("input", "") == want.input &&
               d.value("module", "") == want.gives &&
               d.value("against", "") == want.against && nan == want.nan_only &&
               d.value("one_signalling", false) == want.one_signalling);
    }
    EXPECT_TRUE(shown) << want.input << " gives " << want.gives << " against "
                       << want.against << ":\n"
                       << report.at("shown").dump(1);
  }
  // The module under test came out the same in every setting that applies
  // here, the x87 ones only on 32-bit x86.
  for (const Json &s : report.at("settings")) {
    const bool x87 = s.value("name", "").find("x87") != std::string::npos;
    EXPECT_EQ(!x87 || k32BitX86, s.value("compared", false)) << s.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RecordFixtureTest,
                         ::testing::ValuesIn(kCompareCases),
                         [](const ::testing::TestParamInfo<CompareCase> &info) {
                           return *info.param.module != '\0'
                                      ? std::string(info.param.module)
                                      : std::string("TheModuleItself");
                         });

TEST_F(RecordCommandTest, TheTextReportShowsTheFirstFewAndCountsTheRest) {
  const std::string record = RecordOfTheModule();
  const ToolRun zero = Run({"compare", Fixture("ZeroLosesSign"), record});
  EXPECT_EQ(1, zero.exit_code) << zero.errors;
  EXPECT_NE(std::string::npos,
            zero.output.find("filteredColor[1], nearest: 0x00000000 * "
                             "0x80000000 gives 0x00000000, the record "
                             "0x80000000; correctly rounded 0x80000000\n"))
      << zero.output;
  size_t lines = 0;
  for (size_t at = 0;
       (at = zero.output.find(", nearest: ", at)) != std::string::npos; ++at) {
    ++lines;
  }
  EXPECT_EQ(10u, lines) << zero.output;
  EXPECT_NE(std::string::npos, zero.output.find("\n... and ")) << zero.output;
  EXPECT_NE(std::string::npos, zero.output.find(" outputs in ")) << zero.output;

  // Every difference a NaN's: still exit 1, and the report says why.
  const ToolRun nan = Run({"compare", Fixture("CanonicalizesNan"), record});
  EXPECT_EQ(1, nan.exit_code) << nan.errors;
  EXPECT_NE(std::string::npos,
            nan.output.find(": only the NaN's sign differs; any quiet NaN "
                            "keeps the contract\n"))
      << nan.output;
  EXPECT_NE(std::string::npos,
            nan.output.find("every one only in a NaN's payload or sign"))
      << nan.output;

  const ToolRun same = Run({"compare", ModulePath(), record});
  EXPECT_EQ(0, same.exit_code) << same.errors;
  EXPECT_NE(std::string::npos, same.output.find("the same bits: all "))
      << same.output;
}

TEST_F(RecordCommandTest, ARecordHoldsEveryOutputAndSaysWhatDoesNotApply) {
  const std::string file = Path("Mirel.rec");
  const ToolRun r = Run({"record", ModulePath(), file, "--json"});
  EXPECT_EQ(0, r.exit_code) << r.errors;
  Json report;
  ASSERT_NO_THROW(report = Json::parse(r.output)) << r.output;
  EXPECT_EQ("recorded", report.value("status", ""));
  EXPECT_EQ(Bytes(file).size(), report.value("bytes", size_t{0}));
  EXPECT_EQ(20261222u, report.value("seed", 0u));
  for (const Json &s : report.at("settings")) {
    const bool x87 = s.value("name", "").find("x87") != std::string::npos;
    EXPECT_EQ(!x87 || k32BitX86, s.value("run", false)) << s.dump();
  }
  // The same inputs and outputs from the same seed, bit for bit.
  const std::string again = Path("again.rec");
  EXPECT_EQ(0, Run({"record", ModulePath(), again}).exit_code);
  EXPECT_EQ(Bytes(file), Bytes(again));
  const std::string other = Path("other-seed.rec");
  EXPECT_EQ(0, Run({"record", ModulePath(), other, "--seed", "7"}).exit_code);
  EXPECT_NE(Bytes(file), Bytes(other));
}

TEST_F(RecordCommandTest, TwoModulesRunOnTheSameInputs) {
  const ToolRun same =
      Run({"compare", ModulePath(), ModulePath(), "--json", "--seed", "5"});
  EXPECT_EQ(0, same.exit_code) << same.errors;
  Json report;
  ASSERT_NO_THROW(report = Json::parse(same.output)) << same.output;
  EXPECT_EQ("module", report.value("against_kind", ""));
  EXPECT_EQ(5u, report.value("seed", 0u));

  const ToolRun differs =
      Run({"compare", ModulePath(), Fixture("ClearsOtherFlags")});
  EXPECT_EQ(1, differs.exit_code) << differs.errors;
  EXPECT_NE(std::string::npos,
            differs.output.find("flags, nearest: flags 0xfffffffe gives "
                                "0xffffffff, the other 0x00000001\n"))
      << differs.output;
}

// Records of the module made by the other targets' builds, committed: one
// from the Windows build under Wine, one from x86-64 Linux. The module
// gives the same bits on every target, and a setting that applies on one
// of them only is skipped with a note on the other.
TEST_F(RecordCommandTest, HoldsToTheRecordsMadeOnOtherTargets) {
  struct Made {
    const char *file;
    bool has_x87;
  };
  for (const Made &m :
       {Made{"Mirel-win32.rec", true}, Made{"Mirel-linux64.rec", false}}) {
    SCOPED_TRACE(m.file);
    const std::string record = (fs::u8path(MIREL_SOURCE_DIR) / "tests" /
                                "fixtures" / "records" / m.file)
                                   .u8string();
    const ToolRun run = Run({"compare", ModulePath(), record, "--json"});
    EXPECT_EQ(0, run.exit_code) << run.output << run.errors;
    Json report;
    ASSERT_NO_THROW(report = Json::parse(run.output)) << run.output;
    EXPECT_EQ("same", report.value("status", ""));
    for (const Json &s : report.at("settings")) {
      const bool x87 = s.value("name", "").find("x87") != std::string::npos;
      const bool compared = !x87 || (k32BitX86 && m.has_x87);
      EXPECT_EQ(compared, s.value("compared", false)) << s.dump();
      if (compared) continue;
      const std::string note = s.value("note", "");
      EXPECT_NE(std::string::npos,
                note.find(k32BitX86 ? "not in the record"
                                    : "apply to 32-bit x86 only"))
          << note;
    }
  }
}

struct BadInput {
  const char *name;
  // {module}: the module under test; {dir}/: this test's folder;
  // {corpus}/: the record fuzzer's seeds; {fixtures}/: the fixture modules.
  std::vector<std::string> args;
  const char *says;  // in the message, after the file's name if any
};

std::ostream &operator<<(std::ostream &os, const BadInput &c) {
  return os << c.name;
}

const BadInput kBadInputs[] = {
    {"RecordWithoutModule",
     {"record", "{dir}/none.shd", "{dir}/out.rec"},
     "none.shd: no such file"},
    {"RecordOfNoModule",
     {"record", "{dir}/text.txt", "{dir}/out.rec"},
     "text.txt: not a dynamic library"},
    {"ModuleLacksEntries",
     {"record", "{fixtures}/MissingEntries.shd", "{dir}/out.rec"},
     "MissingEntries.shd: missing entries: VelkShaderHostInfo, "
     "VelkShaderFinish"},
    {"RecordIntoNoFolder",
     {"record", "{module}", "{dir}/no/out.rec"},
     "out.rec: its folder "},
    {"CompareWithoutModule",
     {"compare", "{dir}/none.shd", "{dir}/good.rec"},
     "none.shd: no such file"},
    {"NoRecord",
     {"compare", "{module}", "{dir}/none.rec"},
     "none.rec: no such file"},
    {"Truncated",
     {"compare", "{module}", "{dir}/cut.rec"},
     "cut.rec: truncated record: "},
    {"Corrupt",
     {"compare", "{module}", "{dir}/flipped.rec"},
     "flipped.rec: corrupt record: its checksum is "},
    {"Foreign",
     {"compare", "{module}", "{dir}/text.txt"},
     "text.txt: not a shader-host record"},
    {"Empty",
     {"compare", "{module}", "{dir}/empty.rec"},
     "empty.rec: empty, not a record"},
    {"Newer",
     {"compare", "{module}", "{dir}/newer.rec"},
     "newer.rec: a record of format version 2, newer than this shader-host "
     "reads"},
    {"Folder",
     {"compare", "{module}", "{dir}/folder.rec"},
     "folder.rec: is a directory"},
    {"NothingToCompare",
     {"compare", "{module}", "{corpus}/no-inputs.rec"},
     "no-inputs.rec: holds no outputs that this host runs"},
    {"SeedWithARecord",
     {"compare", "{module}", "{dir}/good.rec", "--seed", "3"},
     "--seed is for two modules"},
    {"NoFile", {"record", "{module}"}, "FILE is required"},
    {"FlagGivenAValue",
     {"compare", "{module}", "{dir}/good.rec", "--json=1"},
     "--json takes no value"},
    {"TimeoutZero",
     {"record", "{module}", "{dir}/out.rec", "--timeout", "0"},
     "--timeout takes a whole number from 1 to 3600"},
};

class RecordBadInputTest : public RecordCommandTest,
                           public ::testing::WithParamInterface<BadInput> {};

TEST_P(RecordBadInputTest, IsRefusedByName) {
  const BadInput &c = GetParam();
  const std::string good = Path("good.rec");
  ASSERT_EQ(0, Run({"record", ModulePath(), good}).exit_code);
  const std::vector<unsigned char> bytes = Bytes(good);
  Write(Path("cut.rec"),
        std::vector<unsigned char>(
            bytes.begin(),
            bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2)));
  std::vector<unsigned char> flipped = bytes;
  flipped[flipped.size() / 2] ^= 0x01;
  Write(Path("flipped.rec"), flipped);
  std::vector<unsigned char> newer = bytes;
  newer[8] = 2;  // the format version's low byte
  Write(Path("newer.rec"), newer);
  Write(Path("empty.rec"), {});
  fs::create_directory(dir_ / "folder.rec");
  const std::string text = "not a record\n";
  Write(Path("text.txt"), std::vector<unsigned char>(text.begin(), text.end()));

  std::vector<std::string> args;
  for (std::string a : c.args) {
    if (a == "{module}") a = ModulePath();
    if (a.compare(0, 6, "{dir}/") == 0) a = Path(a.substr(6));
    if (a.compare(0, 11, "{fixtures}/") == 0) {
      a = BuildFile("fixtures/" + a.substr(11));
    }
    if (a.compare(0, 9, "{corpus}/") == 0) {
      a = (fs::u8path(MIREL_SOURCE_DIR) / "fuzz" / "corpus" / "record" /
           a.substr(9))
              .u8string();
    }
    args.push_back(a);
  }
  const ToolRun run = Run(args);
  EXPECT_EQ(2, run.exit_code) << run.output << run.errors;
  EXPECT_NE(std::string::npos, run.errors.find(c.says)) << run.errors;
  EXPECT_EQ("", run.output);
  EXPECT_FALSE(fs::exists(dir_ / "out.rec"));
}

INSTANTIATE_TEST_SUITE_P(Inputs, RecordBadInputTest,
                         ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput> &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace mirel::test
