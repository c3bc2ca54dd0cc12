"""Module.shade beside NumPy's multiply of the same array, in one run.

A 4096 x 4096 x 3 float32 array through Mirel.shd, at one thread and at
every core, next to ``pixels * np.float32(filter)`` (a new array, as shade
makes one) and ``np.multiply(..., out=)`` (into an array given, as shade's
out=). The target: shade at every core takes at most NumPy's time (ratio
<= 1.0), both ways. Then the cost of one shade call at one thread beside
the C++ host's own loop (shade_bench's image/shade at 1 thread, read from
its report when given).

    PYTHONPATH=build/linux64/python python3 bench/python_bench.py \
        [--host-report build/linux64/bench.txt] [--summary FILE]
"""

import argparse
import os
import re
import sys
import time

import numpy as np

import mirel

SIDE = 4096
FILTER = (1.0, 0.6, 0.3)
LIMIT = 1.0


def best_of(repeats: int, run) -> float:
    """The least wall time of `repeats` calls, in seconds (after one warm-up
    call, so pages are mapped and caches as they would be in a loop)."""
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def host_loop_ns(report_path: str) -> float:
    """shade_bench's one-thread image loop, in ns per shade call, or 0."""
    if not report_path or not os.path.exists(report_path):
        return 0.0
    with open(report_path, encoding="utf-8") as f:
        found = re.search(r"shade, 1 thread\s+([0-9.]+) M samples/s", f.read())
    return 1e3 / float(found.group(1)) if found else 0.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--module", default=mirel.BUNDLED_MODULE)
    parser.add_argument("--host-report", default="")
    parser.add_argument("--summary", default="")
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    cores = os.cpu_count() or 1
    pixels = np.random.default_rng(1).random((SIDE, SIDE, 3), np.float32)
    out = np.empty_like(pixels)
    factor = np.float32(FILTER)
    calls = pixels.size // 3
    with mirel.Module(args.module) as module:
        numpy_new = best_of(args.repeats, lambda: pixels * factor)
        numpy_out = best_of(args.repeats,
                            lambda: np.multiply(pixels, factor, out=out))
        shade_new = best_of(args.repeats, lambda: module.shade(pixels, FILTER))
        shade_out = best_of(args.repeats,
                            lambda: module.shade(pixels, FILTER, out=out))
        shade_one = best_of(3, lambda: module.shade(pixels, FILTER, threads=1,
                                                    out=out))
    # The two agree bit for bit, or the times say nothing.
    same = np.array_equal((pixels * factor).view(np.uint32), out.view(np.uint32))

    ms = lambda s: f"{s * 1e3:8.1f} ms"
    lines = [
        f"python: Module.shade on {SIDE} x {SIDE} x 3 float32 beside NumPy "
        f"(best of {args.repeats}, {cores} cores)",
        f"  new array:  numpy {ms(numpy_new)}   shade, {cores:2d} threads "
        f"{ms(shade_new)}   ratio {shade_new / numpy_new:5.2f}",
        f"  into out=:  numpy {ms(numpy_out)}   shade, {cores:2d} threads "
        f"{ms(shade_out)}   ratio {shade_out / numpy_out:5.2f}",
        f"  into out=:  numpy {ms(numpy_out)}   shade,  1 thread  "
        f"{ms(shade_one)}   ratio {shade_one / numpy_out:5.2f} (report only)",
    ]
    per_call = shade_one / calls * 1e9
    host = host_loop_ns(args.host_report)
    if host > 0:
        lines.append(f"  per shade call at 1 thread: {per_call:.2f} ns, the C++ "
                     f"host's loop {host:.2f} ns ({per_call / host:.2f} x; it "
                     "writes RGBA, shade RGB)")
    else:
        lines.append(f"  per shade call at 1 thread: {per_call:.2f} ns")
    worst = max(shade_new / numpy_new, shade_out / numpy_out)
    met = same and worst <= LIMIT
    lines.append(f"  target: at most {LIMIT:.1f} x NumPy at {cores} threads: "
                 + ("met" if met else "NOT MET" if same else
                    "results differ from NumPy's"))
    text = "\n".join(lines)
    print(text)
    if args.summary:
        with open(args.summary, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
