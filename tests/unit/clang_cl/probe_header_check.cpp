// Compiled by clang-cl, syntax only: a host built with it has the call
// probe, so its check table runs every check.
#include "call_probe.h"

static_assert(mirel::host::kHaveCallProbe,
              "call_probe.h gives clang-cl no call probe");
