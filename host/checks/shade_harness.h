// Shades one sample inside a guarded RecordArena and reports what came out
// and whether anything outside the sample's alpha and filteredColor moved.
#pragma once

#include <cstdint>
#include <string>

#include "entry_calls.h"
#include "float_cases.h"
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

// An arena whose records any entry can be called with: a sample and a
// source whose products are inexact, one of them below the normal range,
// so that shading raises floating-point flags of its own.
class ShadedArena : public RecordArena {
 public:
  explicit ShadedArena(uint32_t seed) : RecordArena(seed) {
    const float color[3] = {1e-30f, 3.0f, -2.0f};
    const float filter[3] = {1e-15f, 1.0f / 3.0f, 0.1f};
    SetSampleColor(color);
    SetSourceColor(filter);
  }
  // The record entry `e` takes: the ShaderInfo, the ShadeCall, or none.
  void *RecordFor(Entry e) {
    if (!EntryTakesRecord(e)) return nullptr;
    return e == Entry::kInformation ? info() : call();
  }
};

inline ShadeOutput ShadeInArena(EntryCalls &calls, const ShadeInput &in,
                                uint32_t seed) {
  RecordArena arena(seed);
  arena.SetSampleColor(in.color);
  arena.SetSourceColor(in.filter);
  arena.SetSourceAlpha(in.alpha);
  arena.Snapshot();
  ShadeOutput out;
  out.status = calls.Shade(arena.call());
  out.alpha = arena.SampleAlpha();
  for (int k = 0; k < 3; ++k) out.filtered[k] = Bits(arena.Filtered(k));
  out.stray_writes = arena.Changes(arena.ShadeWrites());
  return out;
}

}  // namespace mirel::host
