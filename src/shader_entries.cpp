// The five entries of the Mirel shader module. They depend on nothing but
// the host's record declarations: no state, no allocation, no calls.
#include "host_records.h"

extern "C" {

int32_t MIREL_CALL VelkShaderInformation(ShaderInfo *info) {
  if (info != nullptr) {
    info->flags |= kShaderCapabilityBit0;
  }
  return 0;
}

// The notifications carry nothing the module needs. The caller removes its
// own arguments, so whatever the host passes is simply ignored.
int32_t MIREL_CALL VelkShaderInitialize(void) { return 0; }
int32_t MIREL_CALL VelkShaderHostInfo(void) { return 0; }
int32_t MIREL_CALL VelkShaderFinish(void) { return 0; }

int32_t MIREL_CALL VelkShaderShade(ShadeCall *call) {
  // A null record would otherwise take the host's whole render down.
  if (call == nullptr) {
    return 0;
  }
  ShadeSample *const sample = call->sample;
  const ShadeSource *const source = call->source;
  if (sample == nullptr || source == nullptr) {
    return 0;
  }
  // alpha is an opaque 32-bit word: an integer move keeps every bit, where a
  // load into an x87 register would quiet a signalling NaN.
  sample->alpha = source->alpha;
  // One correctly rounded float multiply each, in the caller's rounding
  // mode. The build uses SSE scalar arithmetic on 32-bit x86 so that the
  // x87 precision setting the host left behind cannot round twice.
  sample->filteredColor[0] = sample->color[0] * source->color[0];
  sample->filteredColor[1] = sample->color[1] * source->color[1];
  sample->filteredColor[2] = sample->color[2] * source->color[2];
  return 0;
}

}  // extern "C"
