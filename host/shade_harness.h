// Shades one sample inside a guarded RecordArena and reports what came out
// and whether anything outside the sample's alpha and filteredColor moved.
#pragma once

#include <cstdint>
#include <string>

#include "float_cases.h"
#include "module_loader.h"
#include "record_layout.h"

namespace mirel::host {

struct ShadeInput {
  float color[3];
  float filter[3];
  uint32_t alpha;
};

struct ShadeOutput {
  int32_t status;
  uint32_t alpha;
  uint32_t filtered[3];
  std::string stray_writes;  // empty when nothing else changed
};

inline ShadeOutput ShadeInArena(const ModuleEntries &e, const ShadeInput &in,
                                uint32_t seed) {
  RecordArena arena(seed);
  arena.SetSampleColor(in.color);
  arena.SetSourceColor(in.filter);
  arena.SetSourceAlpha(in.alpha);
  arena.Snapshot();
  ShadeOutput out;
  out.status = e.shade(reinterpret_cast<ShadeCall *>(arena.call()));
  out.alpha = arena.SampleAlpha();
  for (int k = 0; k < 3; ++k) out.filtered[k] = Bits(arena.Filtered(k));
  out.stray_writes = arena.Changes(arena.ShadeWrites());
  return out;
}

}  // namespace mirel::host
