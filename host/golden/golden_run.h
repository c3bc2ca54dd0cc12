// Running a module over a record's inputs, in this process: each entry
// called as a host calls it, through the call probe where there is one, on
// records laid out amid guard bytes, under each floating-point setting that
// applies here. A module that crashes or hangs takes this process with it:
// a host runs this in a child of its own.
#pragma once

#include "golden_record.h"
#include "module_loader.h"

namespace mirel::host {

// What a shade call finds in the fields it should write, so that one it
// left alone shows as this.
inline constexpr uint32_t kNotWritten = 0xa5a5a5a5u;

// The outputs of every setting (AllFpSettings(), in order; those that do
// not apply here are marked not run). The module's entries must all be
// present. Under each setting: VelkShaderInitialize, VelkShaderHostInfo,
// VelkShaderInformation on each flags word, VelkShaderShade on each input,
// VelkShaderFinish; the control registers set afresh before every call.
std::vector<SettingOutputs> RunGolden(const ModuleEntries &entries,
                                      const GoldenInputs &inputs);

}  // namespace mirel::host
