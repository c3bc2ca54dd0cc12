// Two golden records held side by side, output by output, bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "golden_record.h"

namespace mirel::host {

// Every output a record keeps, by field.
enum class OutputField {
  kShadeStatus,
  kAlpha,
  kFiltered0,
  kFiltered1,
  kFiltered2,
  kInfoStatus,
  kInfoFlags,
  kInitializeStatus,
  kHostInfoStatus,
  kFinishStatus,
};
inline constexpr int kOutputFields = 10;
// "filteredColor[1]", "alpha", "VelkShaderShade's return", ...
const char *OutputFieldName(OutputField field);

// How two outputs differ when both are NaNs.
enum class NanOnly { kNo, kPayload, kSign, kPayloadAndSign };
// "only the NaN's payload differs", ...; "" for kNo.
const char *NanOnlyText(NanOnly kind);
NanOnly ClassifyNan(uint32_t a, uint32_t b);

struct Difference {
  FpSetting setting = 0;
  OutputField field = OutputField::kShadeStatus;
  size_t input = 0;  // the shade input or flags word; 0 for a notification
  uint32_t first = 0, second = 0;
  NanOnly nan_only = NanOnly::kNo;
  // Both NaNs, one signalling and one quiet: a product must be quiet.
  bool one_signalling = false;
};

// A setting not compared: where it was run.
struct SkippedSetting {
  FpSetting setting = 0;
  bool in_first = false, in_second = false;
};

struct Comparison {
  // Non-empty when the two did not run the same inputs: nothing compared.
  std::string inputs_differ;
  uint64_t compared = 0;     // outputs held side by side
  uint64_t differences = 0;  // of those, how many differ
  uint64_t nan_only = 0;  // of those, how many only in a NaN's payload or sign
  // The differences, and those only in a NaN's payload or sign, by field
  // and by setting (in FpSettingIndex's order).
  uint64_t by_field[kOutputFields] = {}, nan_only_by_field[kOutputFields] = {};
  uint64_t by_setting[8] = {}, nan_only_by_setting[8] = {};
  // The first ones: those beyond a NaN's payload or sign, then those
  // with a signalling NaN on one side, then the rest, each in the records'
  // order; so that what a compiler's choice of NaN operand changes does
  // not hide the rest.
  std::vector<Difference> kept;
  std::vector<FpSetting> settings_compared;
  std::vector<SkippedSetting> skipped;
};

// Compares every output of every setting both records ran, keeping the
// first `keep` differences (as `kept` orders them).
Comparison CompareRecords(const GoldenRecord &first, const GoldenRecord &second,
                          size_t keep);

// The bits the output was made from, in hex: "0x80000000 * 0x3f800000"
// for a product, "source alpha 0x7f800001", "flags 0xfffffffe", "color
// (...), filter (...), alpha ..." for a return value; "" for a
// notification.
std::string DescribeInput(const GoldenInputs &inputs, const Difference &d);

// For a filteredColor difference: the correctly rounded product in the
// difference's rounding mode, found as the validator's oracle finds it.
// False for other fields.
bool CorrectlyRounded(const GoldenInputs &inputs, const Difference &d,
                      uint32_t *bits);

}  // namespace mirel::host
