// A correct module that takes its time: each shade call multiplies as
// Mirel.shd does, then spins for a microsecond or two, so that a pass over
// a few million pixels lasts long enough to be interrupted, or to be seen
// running beside other Python code.
#include "host_records.h"

extern "C" {

int32_t MIREL_CALL VelkShaderInformation(ShaderInfo *info) {
  if (info != nullptr) info->flags |= kShaderCapabilityBit0;
  return 0;
}
int32_t MIREL_CALL VelkShaderInitialize(void) { return 0; }
int32_t MIREL_CALL VelkShaderHostInfo(void) { return 0; }
int32_t MIREL_CALL VelkShaderFinish(void) { return 0; }

int32_t MIREL_CALL VelkShaderShade(ShadeCall *call) {
  if (call == nullptr || call->sample == nullptr || call->source == nullptr) {
    return 0;
  }
  ShadeSample *const sample = call->sample;
  const ShadeSource *const source = call->source;
  sample->alpha = source->alpha;
  for (int k = 0; k < 3; ++k) {
    sample->filteredColor[k] = sample->color[k] * source->color[k];
  }
  for (volatile int spin = 0; spin < 4000; spin = spin + 1) {
  }
  return 0;
}

}  // extern "C"
