/*
 * Compares two golden records bit for bit and explains what differs. CompareRecords insists on
 * identical inputs, then for each floating-point setting that both records ran has CompareSetting
 * feed pairs of outputs to a Collector, which counts them all and keeps a limited sample.
 * Collector::Finish has to come after the last pair, since only it fills `kept`. DescribeInput and
 * CorrectlyRounded later trace a Difference back to its operands, so they need the same inputs the
 * records were run on.
 */
#include "golden_compare.h"

#include <cfenv>
#include <cstdio>

#include "float_cases.h"
#include "fp_control.h"

namespace mirel::host {
namespace {

std::string Hex(uint32_t v) {
  char buf[16];
  (void)std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

bool SameInputs(const GoldenInputs &a, const GoldenInputs &b) {
  // Equal sizes are settled first, so the loop can index both lists. The seed counts too: the same
  // words under another seed are still different inputs.
  if (a.seed != b.seed || a.shade.size() != b.shade.size() ||
      a.info_flags != b.info_flags) {
    return false;
  }
  for (size_t i = 0; i < a.shade.size(); ++i) {
    const ShadeCase &x = a.shade[i], &y = b.shade[i];
    for (int k = 0; k < 3; ++k) {
      // Operands are compared as bit patterns, so a NaN equals itself and the two zeros differ.
      if (x.color[k] != y.color[k] || x.filter[k] != y.filter[k]) return false;
    }
    if (x.alpha != y.alpha) return false;
  }
  return true;
}

class Collector {
 public:
  Collector(Comparison *out, size_t keep) : out_(out), keep_(keep) {}
  void Output(FpSetting setting, OutputField field, size_t input,
              uint32_t first, uint32_t second) {
    // Counted before the equality test, so `compared` includes the pairs that match.
    ++out_->compared;
    if (first == second) return;
    Difference d;
    d.setting = setting;
    d.field = field;
    d.input = input;
    d.first = first;
    d.second = second;
    d.nan_only = ClassifyNan(first, second);
    // True when exactly one of two NaNs is quiet, as with 0x7f800001 against 0x7fc00001.
    d.one_signalling = d.nan_only != NanOnly::kNo &&
                       IsQuietNanBits(first) != IsQuietNanBits(second);
    ++out_->differences;
    const int f = static_cast<int>(field);
    const size_t s = FpSettingIndex(setting);
    ++out_->by_field[f];
    ++out_->by_setting[s];
    if (d.nan_only != NanOnly::kNo) {
      ++out_->nan_only;
      ++out_->nan_only_by_field[f];
      ++out_->nan_only_by_setting[s];
    }
    // Tier 0 takes differences that are more than NaN bits, tier 1 a signalling NaN against a
    // quiet one, and tier 2 the other NaN pairs.
    std::vector<Difference> &tier = tiers_[d.nan_only == NanOnly::kNo ? 0
                                           : d.one_signalling         ? 1
                                                                      : 2];
    // No tier can supply more than `keep_` entries to the result, so the rest are dropped here;
    // the counters above have already included them.
    if (tier.size() < keep_) tier.push_back(d);
  }

  // The first `keep` of each kind, merged into `kept` at the end.
  void Finish() {
    // With a limit of 10 and tiers of 4, 3 and 10, `kept` gets the 4, the 3 and the first 3 of the
    // last.
    for (const std::vector<Difference> &tier : tiers_) {
      for (const Difference &d : tier) {
        if (out_->kept.size() < keep_) out_->kept.push_back(d);
      }
    }
  }

 private:
  Comparison *out_;
  size_t keep_;
  std::vector<Difference> tiers_[3];
};

const SettingOutputs *Find(const GoldenRecord &r, FpSetting setting) {
  for (const SettingOutputs &s : r.settings) {
    // A setting that is listed but was not run counts as absent, so CompareRecords reports it as
    // skipped.
    if (s.setting == setting && s.run) return &s;
  }
  return nullptr;
}

void CompareSetting(const SettingOutputs &a, const SettingOutputs &b,
                    Collector &c) {
  const FpSetting s = a.setting;
  // Matched by index with `notify`, so this order has to be the one in which the record stores the
  // notification results.
  static const OutputField kNotify[kNotifications] = {
      OutputField::kInitializeStatus, OutputField::kHostInfoStatus,
      OutputField::kFinishStatus};
  for (int n = 0; n < kNotifications; ++n) {
    c.Output(s, kNotify[n], 0, a.notify[n], b.notify[n]);
  }
  // SameInputs vouches for the inputs only, not for the number of results, so both lengths bound
  // the loop.
  for (size_t i = 0; i < a.info.size() && i < b.info.size(); ++i) {
    c.Output(s, OutputField::kInfoStatus, i, a.info[i].status,
             b.info[i].status);
    c.Output(s, OutputField::kInfoFlags, i, a.info[i].flags, b.info[i].flags);
  }
  static const OutputField kFiltered[3] = {OutputField::kFiltered0,
                                           OutputField::kFiltered1,
                                           OutputField::kFiltered2};
  for (size_t i = 0; i < a.shade.size() && i < b.shade.size(); ++i) {
    const ShadeResult &x = a.shade[i], &y = b.shade[i];
    c.Output(s, OutputField::kShadeStatus, i, x.status, y.status);
    c.Output(s, OutputField::kAlpha, i, x.alpha, y.alpha);
    for (int k = 0; k < 3; ++k) {
      c.Output(s, kFiltered[k], i, x.filtered[k], y.filtered[k]);
    }
  }
}

// -1 marks a field that is not a product; callers test the sign before using the result as an
// index.
int Channel(OutputField field) {
  switch (field) {
    case OutputField::kFiltered0: return 0;
    case OutputField::kFiltered1: return 1;
    case OutputField::kFiltered2: return 2;
    default: return -1;
  }
}

}  // namespace

const char *OutputFieldName(OutputField field) {
  switch (field) {
    case OutputField::kShadeStatus: return "VelkShaderShade's return";
    case OutputField::kAlpha: return "alpha";
    case OutputField::kFiltered0: return "filteredColor[0]";
    case OutputField::kFiltered1: return "filteredColor[1]";
    case OutputField::kFiltered2: return "filteredColor[2]";
    case OutputField::kInfoStatus: return "VelkShaderInformation's return";
    case OutputField::kInfoFlags: return "flags";
    case OutputField::kInitializeStatus: return "VelkShaderInitialize's return";
    case OutputField::kHostInfoStatus: return "VelkShaderHostInfo's return";
    case OutputField::kFinishStatus: return "VelkShaderFinish's return";
  }
  return "?";
}

const char *NanOnlyText(NanOnly kind) {
  switch (kind) {
    case NanOnly::kNo: return "";
    case NanOnly::kPayload: return "only the NaN's payload differs";
    case NanOnly::kSign: return "only the NaN's sign differs";
    case NanOnly::kPayloadAndSign:
      return "only the NaN's payload and sign differ";
  }
  return "";
}

NanOnly ClassifyNan(uint32_t a, uint32_t b) {
  if (a == b || !IsNanBits(a) || !IsNanBits(b)) return NanOnly::kNo;
  const bool sign = ((a ^ b) & 0x80000000u) != 0;
  // The mask covers the quiet bit as well, so quiet against signalling counts as a payload
  // difference. Both exponents are all ones, so unequal NaNs must differ in sign, payload or both.
  const bool payload = ((a ^ b) & 0x007fffffu) != 0;
  if (sign && payload) return NanOnly::kPayloadAndSign;
  return sign ? NanOnly::kSign : NanOnly::kPayload;
}

Comparison CompareRecords(const GoldenRecord &first, const GoldenRecord &second,
                          size_t keep) {
  Comparison out;
  if (!SameInputs(first.inputs, second.inputs)) {
    out.inputs_differ = "the two were run on different inputs (seeds " +
                        std::to_string(first.inputs.seed) + " and " +
                        std::to_string(second.inputs.seed) + ")";
    // All counts are still zero here, so a caller has to look at `inputs_differ` before reading
    // zero differences as a match.
    return out;
  }
  Collector c(&out, keep);
  // Walking the fixed list rather than either record's own makes the result independent of the
  // order in which the records store their settings.
  for (FpSetting s : AllFpSettings()) {
    const SettingOutputs *a = Find(first, s);
    const SettingOutputs *b = Find(second, s);
    if (a != nullptr && b != nullptr) {
      out.settings_compared.push_back(s);
      CompareSetting(*a, *b, c);
    } else {
      out.skipped.push_back({s, a != nullptr, b != nullptr});
    }
  }
  c.Finish();
  return out;
}

std::string DescribeInput(const GoldenInputs &in, const Difference &d) {
  const int k = Channel(d.field);
  // `d.input` indexes a different list depending on the field: `info_flags` for the two
  // information outputs, `shade` for what remains after the switch.
  switch (d.field) {
    case OutputField::kInitializeStatus:
    case OutputField::kHostInfoStatus:
    case OutputField::kFinishStatus: return {};
    case OutputField::kInfoStatus:
    case OutputField::kInfoFlags:
      return d.input < in.info_flags.size()
                 ? "flags " + Hex(in.info_flags[d.input])
                 : std::string();
    default: break;
  }
  if (d.input >= in.shade.size()) return {};
  const ShadeCase &c = in.shade[d.input];
  if (k >= 0) return Hex(c.color[k]) + " * " + Hex(c.filter[k]);
  if (d.field == OutputField::kAlpha) return "source alpha " + Hex(c.alpha);
  // Only VelkShaderShade's return value gets this far, and it depends on the whole call, so every
  // operand is shown.
  return "color (" + Hex(c.color[0]) + ", " + Hex(c.color[1]) + ", " +
         Hex(c.color[2]) + "), filter (" + Hex(c.filter[0]) + ", " +
         Hex(c.filter[1]) + ", " + Hex(c.filter[2]) + "), alpha " +
         Hex(c.alpha);
}

bool CorrectlyRounded(const GoldenInputs &in, const Difference &d,
                      uint32_t *bits) {
  const int k = Channel(d.field);
  // On false `*bits` is left as it was, so the caller must test the result first.
  if (k < 0 || d.input >= in.shade.size()) return false;
  static const int kModes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD,
                               FE_TOWARDZERO};
  const ShadeCase &c = in.shade[d.input];
  // Taken before the rounding mode changes, and destroyed on both returns below, including the one
  // for a failed fesetround.
  FpControlGuard restore;
  // kModes follows the numbering FpSettingName uses: 0 nearest, 1 downward, 2 upward, 3 toward
  // zero. The mask drops the x87 precision flag, so kX87Precision24Bit | 2 also selects FE_UPWARD.
  if (std::fesetround(kModes[d.setting & kRoundingBits]) != 0) return false;
  *bits = Bits(OracleProduct(FromBits(c.color[k]), FromBits(c.filter[k])));
  return true;
}

}  // namespace mirel::host
