// A complete shader module: the header's entries, doing what the host's
// contract asks of them, and nothing else.
#include <host_records.h>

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
  ShadeSample *sample = call->sample;
  const ShadeSource *source = call->source;
  sample->alpha = source->alpha;  // a 32-bit word, moved bit for bit
  for (int k = 0; k < 3; ++k) {
    sample->filteredColor[k] = sample->color[k] * source->color[k];
  }
  return 0;
}

}  // extern "C"
