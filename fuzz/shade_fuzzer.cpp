// Fuzzes the shade entry of Mirel.shd (loaded from beside the fuzzer, as a
// host loads it) on arbitrary record contents and an arbitrary rounding
// mode, against the double-product oracle and the guard bytes.
// Input: [mode][x87 precision][4 guard seed][12 color][12 filter][4 alpha].
#include <cfenv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "float_cases.h"
#include "fp_control.h"
#include "module_loader.h"
#include "record_layout.h"

namespace {

using namespace mirel::host;

// Each run fills a guarded record arena from the input, calls the module's shade under the
// floating-point settings the input picks, then checks the status, the alpha bits, the three
// products and that nothing else was written. The module is loaded once, on first use, and its
// LoadResult is never deleted, so the entry stays usable for every later run.
ShaderShadeFn Shade() {
  static const LoadResult *loaded =
      new LoadResult(Load(JoinPath(ExecutableDirectory(), "Mirel.shd")));
  if (!loaded->ok()) {
    (void)std::fprintf(stderr, "shade_fuzzer: %s\n", loaded->message.c_str());
    std::abort();
  }
  return loaded->module->entries().shade;
}

[[noreturn]] void Fault(const char *what, uint32_t a, uint32_t b) {
  (void)std::fprintf(stderr, "shade_fuzzer: %s (0x%08x, 0x%08x)\n", what, a, b);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A short input is padded with zeros and bytes past the 34th are ignored, so every length gives
  // a full case.
  uint8_t in[34] = {};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);
  static const int kModes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD,
                               FE_TOWARDZERO};
  uint32_t seed;
  std::memcpy(&seed, in + 2, 4);
  float color[3], filter[3];
  uint32_t alpha;
  std::memcpy(color, in + 6, 12);
  std::memcpy(filter, in + 18, 12);
  std::memcpy(&alpha, in + 30, 4);

  RecordArena arena(seed);
  arena.SetSampleColor(color);
  arena.SetSourceColor(filter);
  arena.SetSourceAlpha(alpha);
  // Taken after the setters, so that only what shade writes counts as a change.
  arena.Snapshot();

  FpControlGuard restore;
  // A first byte of 6 gives 6 % 4 = 2, FE_UPWARD.
  std::fesetround(kModes[in[0] % 4]);
  if ((in[1] & 1) != 0) SetX87Precision(kX87Precision24);
  const int32_t status = Shade()(reinterpret_cast<ShadeCall *>(arena.call()));
  // Worked out before the mode goes back to nearest, since the oracle must round as shade did.
  uint32_t expected[3];
  for (int k = 0; k < 3; ++k)
    expected[k] = Bits(OracleProduct(color[k], filter[k]));
  std::fesetround(FE_TONEAREST);

  if (status != 0) Fault("non-zero status", static_cast<uint32_t>(status), 0);
  // Compared as an integer, so a NaN pattern must survive bit for bit.
  if (arena.SampleAlpha() != alpha)
    Fault("alpha changed", alpha, arena.SampleAlpha());
  for (int k = 0; k < 3; ++k) {
    const uint32_t got = Bits(arena.Filtered(k));
    if (!ProductMatches(got, expected[k]))
      Fault("wrong product", got, expected[k]);
  }
  if (!arena.Changes(arena.ShadeWrites()).empty()) Fault("stray write", 0, 0);
  return 0;
}
