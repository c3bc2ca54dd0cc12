// A golden record: a module's every output over the host's own fixed
// inputs, in every floating-point setting a host may call it in, kept bit
// for bit so that a later build of the module can be held to it. The
// inputs travel with the outputs, so a record compares on any host that
// reads its format, whatever inputs that host would make today.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirel::host {

// One shade call's inputs, as bit patterns: the sample's colour, the
// source's colour (the filter) and the source's alpha.
struct ShadeCase {
  uint32_t color[3];
  uint32_t filter[3];
  uint32_t alpha;
};

// What one shade call gave: its return value, the sample's alpha and its
// filteredColor.
struct ShadeResult {
  uint32_t status;
  uint32_t alpha;
  uint32_t filtered[3];
};

// What one describe call gave: its return value and the flags word.
struct InfoResult {
  uint32_t status;
  uint32_t flags;
};

struct GoldenInputs {
  uint32_t seed = 0;
  std::vector<ShadeCase> shade;
  std::vector<uint32_t> info_flags;  // ShaderInfo.flags before each call
};

// The inputs made from `seed`: every IEEE class for both operands of each
// product (zeros, subnormals, normals, the largest, infinities, quiet and
// signalling NaNs with payloads, both signs), filters of exactly 1, 0 and
// -1, random operands, products landing near or in the subnormal range and
// near overflow; alphas of every class; and flags words. The same on every
// host.
GoldenInputs MakeGoldenInputs(uint32_t seed);

// A floating-point setting, by number: bits 0-1 the rounding mode (0
// nearest, 1 downward, 2 upward, 3 toward zero), bit 8 the x87 precision
// control at 24 bits (else 53).
using FpSetting = uint32_t;
inline constexpr FpSetting kX87Precision24Bit = 0x100;
inline constexpr FpSetting kRoundingBits = 0x3;

// Every setting, in the order a record holds them: the four rounding modes,
// then the four again with the x87 precision at 24 bits.
const std::vector<FpSetting> &AllFpSettings();
bool IsKnownFpSetting(FpSetting setting);
// Its place in AllFpSettings().
size_t FpSettingIndex(FpSetting setting);
// "nearest", "toward zero (x87 24-bit)", ...
std::string FpSettingName(FpSetting setting);
// Whether the setting means something on the machine this program runs on:
// the x87 precision control only on 32-bit x86, where a host may set it and
// a module's x87 code follows it.
bool FpSettingAppliesHere(FpSetting setting);
// Where it applies: "everywhere", "32-bit x86 only".
const char *WhereFpSettingApplies(FpSetting setting);

// The notifications, in the order a record keeps their return values.
inline constexpr int kNotifications = 3;

// The outputs under one setting.
struct SettingOutputs {
  FpSetting setting = 0;
  // False: the setting does not apply where the record was made, and it
  // holds no outputs for it.
  bool run = false;
  std::vector<ShadeResult> shade;  // one per input, in order
  std::vector<InfoResult> info;    // one per flags word, in order
  // VelkShaderInitialize, VelkShaderHostInfo, VelkShaderFinish.
  uint32_t notify[kNotifications] = {};
};

struct GoldenRecord {
  std::string host;    // what made it: "shader-host 0.1.0"
  std::string target;  // where: "32-bit x86 Windows"
  GoldenInputs inputs;
  std::vector<SettingOutputs> settings;  // AllFpSettings(), in order
};

// This program's machine and system, as a record names them.
std::string ThisTarget();

}  // namespace mirel::host
