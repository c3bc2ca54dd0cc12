#!/usr/bin/env bash
# pip installs the package from a copy of the source, as a user would from
# a fresh clone: into a new virtual environment over the system's packages,
# with no build isolation and no index, so nothing is fetched; then the
# installed package, imported from outside the source, shades and checks.
#   pip_install_test.sh PYTHON SOURCE_DIR WORK_DIR
set -euo pipefail
python=$1
source_dir=$2
work=$3
rm -rf "$work"
mkdir -p "$work/source"

# What a clone holds (tracked files, and new ones not ignored), not the
# build folders.
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  (cd "$source_dir" && while IFS= read -r -d '' f; do
    [ -e "$f" ] && printf '%s\0' "$f"
  done) |
  (cd "$source_dir" && xargs -0 cp --parents -t "$work/source")

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_CACHE_DIR=$work/pip-cache
# The build runs beside the rest of the suite: four jobs at most, unless
# told.
cores=$(nproc 2>/dev/null || echo 2)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$((cores < 4 ? cores : 4))}
"$python" -m venv --system-site-packages "$work/v"
start=$(date +%s)
(cd "$work/source" && "$work/v/bin/pip" install --no-build-isolation --no-index .)
echo "pip install took $(($(date +%s) - start)) s"

cd "$work"
"$work/v/bin/python" - <<'PY'
import importlib.metadata
import os
import sys

import numpy as np

import mirel

assert mirel.__file__.startswith(sys.prefix), mirel.__file__
assert mirel.__version__ == importlib.metadata.version("mirel")
pixels = np.random.default_rng(1).random((480, 640, 3), np.float32)
with mirel.Module(mirel.BUNDLED_MODULE) as module:
    shaded = module.shade(pixels, filter=(1.0, 0.6, 0.3))
want = pixels * np.float32((1.0, 0.6, 0.3))
assert np.array_equal(shaded.view(np.uint32), want.view(np.uint32))
report = mirel.check(mirel.BUNDLED_MODULE)
assert report["failed"] == 0 and report["passed"] > 0, report
print(f"installed mirel {mirel.__version__} in {os.path.dirname(mirel.__file__)}: "
      f"shades and checks ({report['passed']} checks passed)")
PY
