// The host's least body, in a file of its own so that it is compiled apart
// from every loop that calls it.
#include "call_timing.h"

namespace mirel::host {
namespace {

int32_t MIREL_CALL CopyAndMultiply(ShadeCall *call) {
  ShadeSample *const sample = call->sample;
  const ShadeSource *const source = call->source;
  sample->alpha = source->alpha;
  sample->filteredColor[0] = sample->color[0] * source->color[0];
  sample->filteredColor[1] = sample->color[1] * source->color[1];
  sample->filteredColor[2] = sample->color[2] * source->color[2];
  return 0;
}

ShaderShadeFn volatile g_least_body = &CopyAndMultiply;

}  // namespace

ShaderShadeFn LeastBody() { return g_least_body; }

}  // namespace mirel::host
