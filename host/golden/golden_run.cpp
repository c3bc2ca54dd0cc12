#include "golden_run.h"

#include <cfenv>

#include "entry_calls.h"
#include "fp_control.h"
#include "record_layout.h"

namespace mirel::host {
namespace {

// The x87 control word and MXCSR of a setting: every exception masked,
// nothing flushed to zero, the rounding mode in the same two bits of each
// (x87 bits 10-11, MXCSR 13-14), the x87 precision at 53 bits (as Windows
// starts a thread) or 24. Fixed, not the system's default, so that a
// record is the same from every host.
void Enter(FpSetting setting) {
  const uint32_t rounding = setting & kRoundingBits;
  if (kHaveX86FpControl) {
    const uint16_t precision =
        (setting & kX87Precision24Bit) != 0 ? kX87Precision24 : kX87Precision53;
    WriteX87ControlWord(
        static_cast<uint16_t>(0x007f | precision | (rounding << 10)));
    SetX87ExceptionFlags(0);
    WriteMxcsr(0x1f80u | (rounding << 13));
  } else {
    static const int kModes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD,
                                 FE_TOWARDZERO};
    (void)std::fesetround(kModes[rounding]);
    (void)std::feclearexcept(FE_ALL_EXCEPT);
  }
}

void StoreWords(unsigned char *at, const uint32_t (&words)[3]) {
  for (size_t k = 0; k < 3; ++k) StoreU32(at + 4 * k, words[k]);
}

SettingOutputs RunSetting(EntryCalls &calls, const GoldenInputs &inputs,
                          FpSetting setting) {
  SettingOutputs out;
  out.setting = setting;
  out.run = true;
  // Bits are stored and loaded as words, never as floats: on 32-bit x86 a
  // float copied through the x87 unit would lose a signalling NaN.
  RecordArena arena(inputs.seed);
  FpControlGuard restore;
  Enter(setting);
  out.notify[0] = static_cast<uint32_t>(calls.Initialize());
  Enter(setting);
  out.notify[1] = static_cast<uint32_t>(calls.HostInfo());
  for (uint32_t flags : inputs.info_flags) {
    arena.SetInfoFlags(flags);
    Enter(setting);
    const int32_t status = calls.Information(arena.info());
    out.info.push_back({static_cast<uint32_t>(status), arena.InfoFlags()});
  }
  unsigned char *sample = arena.sample();
  unsigned char *source = arena.source();
  const uint32_t not_written[3] = {kNotWritten, kNotWritten, kNotWritten};
  for (const ShadeCase &c : inputs.shade) {
    StoreWords(sample + layout::kSampleColor, c.color);
    StoreWords(source + layout::kSourceColor, c.filter);
    StoreU32(source + layout::kSourceAlpha, c.alpha);
    StoreU32(sample + layout::kSampleAlpha, kNotWritten);
    StoreWords(sample + layout::kSampleFiltered, not_written);
    Enter(setting);
    const int32_t status = calls.Shade(arena.call());
    ShadeResult r;
    r.status = static_cast<uint32_t>(status);
    r.alpha = LoadU32(sample + layout::kSampleAlpha);
    for (size_t k = 0; k < 3; ++k) {
      r.filtered[k] = LoadU32(sample + layout::kSampleFiltered + 4 * k);
    }
    out.shade.push_back(r);
  }
  Enter(setting);
  out.notify[2] = static_cast<uint32_t>(calls.Finish());
  return out;
}

}  // namespace

std::vector<SettingOutputs> RunGolden(const ModuleEntries &entries,
                                      const GoldenInputs &inputs) {
  EntryCalls calls(entries);
  std::vector<SettingOutputs> all;
  for (FpSetting s : AllFpSettings()) {
    if (FpSettingAppliesHere(s)) {
      all.push_back(RunSetting(calls, inputs, s));
    } else {
      SettingOutputs skipped;
      skipped.setting = s;
      all.push_back(skipped);
    }
  }
  return all;
}

}  // namespace mirel::host
