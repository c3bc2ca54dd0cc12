"""Module.shade: the module's products bit for bit, as NumPy and shader-host
make them, over the layouts, dtypes and threads a caller gives."""

import threading
import time
import tracemalloc

import numpy as np
import pytest

import mirel
from conftest import run
from pfm import read_pfm, write_pfm

FILTER = (0.75, 1.5, -0.3)


@pytest.fixture(scope="module")
def module(module_path):
    with mirel.Module(module_path) as m:
        yield m


def bits(a: np.ndarray) -> np.ndarray:
    return np.ascontiguousarray(a, dtype=np.float32).view(np.uint32)


def assert_same_floats(got: np.ndarray, want: np.ndarray) -> None:
    """Equal bit for bit, but any NaN for a NaN."""
    assert got.shape == want.shape and got.dtype == np.float32
    nan = np.isnan(want)
    np.testing.assert_array_equal(np.isnan(got), nan)
    np.testing.assert_array_equal(bits(got)[~nan], bits(want)[~nan])


def numpy_shade(pixels: np.ndarray, filter=FILTER, alpha=1.0) -> np.ndarray:
    """What the module makes, in NumPy: RGB times the filter, alpha given."""
    with np.errstate(all="ignore"):
        rgb = pixels[..., :3] * np.float32(filter)
    if pixels.shape[-1] == 3:
        return rgb
    a = np.full(pixels.shape[:-1] + (1,), np.float32(alpha))
    return np.concatenate([rgb, a], axis=-1)


def random_pixels(shape, seed=7) -> np.ndarray:
    rng = np.random.default_rng(seed)
    return (rng.standard_normal(shape) * 4).astype(np.float32)


# Sizes around the bands the work is split in (65536 pixels), on one
# thread, a few, every core, and more threads than any machine has.
@pytest.mark.parametrize("shape", [(3,), (1, 4), (480, 640, 3), (65537, 4),
                                   (3, 131071, 3), (2, 0, 3)])
@pytest.mark.parametrize("threads", [1, 3, None, 10**12])
def test_random_pixels_come_out_as_numpy_multiplies_them(module, shape,
                                                          threads):
    pixels = random_pixels(shape)
    before = pixels.copy()
    got = module.shade(pixels, FILTER, 0.5, threads=threads)
    assert_same_floats(got, numpy_shade(pixels, FILTER, 0.5))
    np.testing.assert_array_equal(bits(pixels), bits(before))


def specials() -> np.ndarray:
    """Values at the edges of float32: zeros, subnormals, the smallest and
    largest normals, ones, infinities, NaNs quiet and signalling."""
    words = [0x00000000, 0x80000000, 0x00000001, 0x807fffff, 0x00800000,
             0x3f800000, 0xbf800000, 0x40000000, 0x3f7fffff, 0x7f7fffff,
             0xff7fffff, 0x7f800000, 0xff800000, 0x7fc00000, 0xffc00001,
             0x7f800001, 0x5f000000, 0x1f800000]
    return np.array(words, dtype=np.uint32).view(np.float32)


def test_every_special_times_every_special(module):
    values = specials()
    # Each special against each special in every component.
    a, b = np.meshgrid(values, values, indexing="ij")
    pixels = np.stack([a.ravel(), b.ravel(), a.ravel()], axis=-1)
    for filter_value in values:
        filt = (filter_value, values[5], filter_value)
        got = module.shade(pixels, filt, threads=2)
        assert_same_floats(got, numpy_shade(pixels, filt))


@pytest.mark.parametrize("alpha_bits", [0x3f800000, 0x00000000, 0x80000000,
                                        0x00000001, 0x7f800000, 0x7fc00000,
                                        0x7f800001, 0xffbfffff])
def test_alpha_comes_out_as_given_every_bit(module, alpha_bits):
    alpha = np.uint32(alpha_bits).view(np.float32)
    pixels = random_pixels((1000, 4))
    got = module.shade(pixels, FILTER, alpha)
    np.testing.assert_array_equal(bits(got[:, 3]), alpha_bits)
    assert_same_floats(got[:, :3], numpy_shade(pixels[:, :3]))


def test_the_same_picture_as_shader_host_shade(module, module_path,
                                               shader_host, tmp_path):
    picture = random_pixels((67, 1031, 3), seed=3)
    picture[0, :len(specials())] = specials()[:, None]
    source, shaded = tmp_path / "in.pfm", tmp_path / "out.pfm"
    write_pfm(str(source), picture)
    filt = ",".join(float(np.float32(v)).hex() for v in FILTER)
    done = run(shader_host, "shade", module_path, str(source), str(shaded),
               "--filter", filt, "--threads", "3")
    assert done.returncode == 0, done.stderr
    assert_same_floats(module.shade(read_pfm(str(source)), FILTER),
                       read_pfm(str(shaded)))


# Layouts and dtypes: a view is shaded as what it shows; what float32 holds
# exactly is converted, once.
CONVERSIONS = {
    "every other row": lambda p: p[::2],
    "Fortran order": np.asfortranarray,
    "a transposed stack": lambda p: p.transpose(1, 0, 2).copy().transpose(1, 0, 2),
    "big-endian float32": lambda p: p.astype(">f4"),
    "float16": lambda p: p.astype(np.float16),
    "uint8": lambda p: (np.abs(p) * 20).astype(np.uint8),
    "int16": lambda p: (p * 1000).astype(np.int16),
}


@pytest.mark.parametrize("name", CONVERSIONS)
def test_other_layouts_and_exact_dtypes_are_converted(module, name):
    pixels = CONVERSIONS[name](random_pixels((40, 50, 3)))
    as_float32 = np.asarray(pixels, dtype=np.float32)
    assert_same_floats(module.shade(pixels, FILTER), numpy_shade(as_float32))


def test_a_c_contiguous_float32_input_is_read_where_it_is(module):
    pixels = random_pixels((512, 512, 3))
    out = np.empty_like(pixels)
    fortran = np.asfortranarray(pixels)
    tracemalloc.start()
    try:
        module.shade(pixels, FILTER, out=out)
        _, read_in_place = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        module.shade(fortran, FILTER, out=out)
        _, converted = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert read_in_place < pixels.nbytes // 100
    assert converted >= pixels.nbytes


@pytest.mark.parametrize("channels", [3, 4])
def test_out_is_written_and_returned(module, channels):
    pixels = random_pixels((300, 200, channels))
    out = np.full_like(pixels, np.nan)
    assert module.shade(pixels, FILTER, 2.0, out=out) is out
    assert_same_floats(out, numpy_shade(pixels, FILTER, 2.0))


def test_out_may_be_the_pixels_or_a_view_over_them(module):
    pixels = random_pixels((70000, 4))
    want = numpy_shade(pixels)
    in_place = pixels.copy()
    module.shade(in_place, FILTER, out=in_place)
    assert_same_floats(in_place, want)
    # Overlapping, shifted by one pixel: the input is read before it is
    # overwritten.
    buffer = np.concatenate([pixels, pixels[:1]])
    module.shade(buffer[1:], FILTER, out=buffer[:-1])
    assert_same_floats(buffer[:-1], numpy_shade(np.concatenate([pixels[1:], pixels[:1]])))
    # A strided out gets the result through one copy.
    wide = np.zeros((70000, 8), np.float32)
    module.shade(pixels, FILTER, out=wide[:, ::2])
    assert_same_floats(wide[:, ::2], want)
    np.testing.assert_array_equal(wide[:, 1::2], 0)


def read_only(a: np.ndarray) -> np.ndarray:
    a.flags.writeable = False
    return a


BAD = [
    # what, the pixels, keywords, the exception, what its message says
    ("2 values a pixel", np.zeros((4, 2), np.float32), {}, ValueError, "last axis"),
    ("5 values a pixel", np.zeros((4, 5), np.float32), {}, ValueError, "last axis"),
    ("a single number", np.float32(1), {}, ValueError, "last axis"),
    ("float64", np.zeros((4, 3)), {}, TypeError, "float64"),
    ("int64", np.zeros((4, 3), np.int64), {}, TypeError, "int64"),
    ("complex64", np.zeros((4, 3), np.complex64), {}, TypeError, "complex64"),
    ("a list of floats", [[0.5, 0.5, 0.5]], {}, TypeError, "float64"),
    ("strings", np.array([["a", "b", "c"]]), {}, TypeError, "<U1"),
    ("float64 out", np.zeros((4, 3), np.float32),
     {"out": np.zeros((4, 3))}, TypeError, "float64"),
    ("a list as out", np.zeros((1, 3), np.float32),
     {"out": [[0.0, 0.0, 0.0]]}, TypeError, "list"),
    ("read-only out", np.zeros((4, 3), np.float32),
     {"out": read_only(np.zeros((4, 3), np.float32))}, ValueError, "read-only"),
    ("out of another shape", np.zeros((4, 3), np.float32),
     {"out": np.zeros((3, 4), np.float32)}, ValueError, "shape (3, 4)"),
    ("out with another channel count", np.zeros((4, 3), np.float32),
     {"out": np.zeros((4, 4), np.float32)}, ValueError, "shape (4, 4)"),
    ("a filter of 2", np.zeros((4, 3), np.float32),
     {"filter": (1, 2)}, ValueError, "filter must be 3 numbers"),
    ("an alpha of 2", np.zeros((4, 3), np.float32),
     {"alpha": (1, 2)}, ValueError, "alpha must be one number"),
    ("0 threads", np.zeros((4, 3), np.float32),
     {"threads": 0}, ValueError, "threads must be 1 or more"),
    ("threads given as a float", np.zeros((4, 3), np.float32),
     {"threads": 2.0}, TypeError, "float"),
]


@pytest.mark.parametrize("case", BAD, ids=[c[0] for c in BAD])
def test_bad_arrays_are_refused_with_the_reason(module, case):
    _, pixels, keywords, error, says = case
    with pytest.raises(error, match=says.replace("(", r"\(").replace(")", r"\)")):
        module.shade(pixels, **keywords)


def test_the_extension_checks_what_it_is_given_too(module):
    # What the Python layer would have converted, given straight to it.
    inner = module._module
    good = np.zeros((4, 3), np.float32)
    cases = [
        (np.zeros((4, 3)), good, TypeError, "native float32"),
        (good, np.zeros((4, 3)), TypeError, "native float32"),
        (np.zeros((4, 3), np.float32)[::2], good[:2], ValueError, "C-contiguous"),
        (good, read_only(np.zeros((4, 3), np.float32)), ValueError, "read-only"),
        (good, np.zeros((2, 3), np.float32), ValueError, "shape"),
        (np.zeros((4, 2), np.float32), np.zeros((4, 2), np.float32), ValueError, "last axis"),
    ]
    for pixels, out, error, says in cases:
        with pytest.raises(error, match=says):
            inner.shade(pixels, out, [0, 0, 0], 0, 1)


def test_two_threads_shading_at_once_both_finish_right(module):
    inputs = [random_pixels((300_000, 3), seed=s) for s in (1, 2)]
    results = [None, None]

    def work(k):
        results[k] = module.shade(inputs[k], FILTER, threads=3)

    workers = [threading.Thread(target=work, args=(k,)) for k in (0, 1)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    for pixels, got in zip(inputs, results):
        assert_same_floats(got, numpy_shade(pixels))


def test_python_runs_while_another_thread_shades(fixture_module):
    with mirel.Module(fixture_module("SlowShade")) as slow:
        pixels = random_pixels((500_000, 3))
        done = {}

        def work():
            done["from"] = time.monotonic()
            done["out"] = slow.shade(pixels, FILTER, threads=2)
            done["to"] = time.monotonic()

        # This thread's times, a millisecond apart or more, from before the
        # other starts (starting it waits for it to run) until it ends.
        ticks = [time.monotonic()]
        worker = threading.Thread(target=work)
        worker.start()
        while worker.is_alive():
            now = time.monotonic()
            if now - ticks[-1] >= 0.001:
                ticks.append(now)
        worker.join()
    seconds = done["to"] - done["from"]
    assert seconds > 0.3, "the pass was too short to tell"
    during = [done["from"]] + [t for t in ticks if done["from"] < t < done["to"]]
    longest_gap = max(b - a for a, b in zip(during, during[1:] + [done["to"]]))
    assert longest_gap < seconds / 3
    assert_same_floats(done["out"], numpy_shade(pixels))


def test_a_closed_module_raises(module_path):
    m = mirel.Module(module_path)
    pixels = np.zeros((2, 3), np.float32)
    m.close()
    m.close()
    assert m.closed
    for use in (lambda: m.shade(pixels), m.info):
        with pytest.raises(ValueError, match="closed"):
            use()
    with mirel.Module(module_path) as m:
        assert not m.closed
    assert m.closed
    with pytest.raises(ValueError, match="closed"):
        m.shade(pixels)


def test_closing_while_another_thread_shades(fixture_module):
    slow = mirel.Module(fixture_module("SlowShade"))
    pixels = random_pixels((300_000, 3))
    done = {}
    worker = threading.Thread(
        target=lambda: done.update(out=slow.shade(pixels, FILTER, threads=2)))
    worker.start()
    time.sleep(0.05)
    slow.close()
    worker.join()
    assert_same_floats(done["out"], numpy_shade(pixels))


INTERRUPTED = r"""
import json, os, sys, time
import numpy as np
import mirel
slow = mirel.Module(sys.argv[1])
pixels = np.ones((3_000_000, 3), np.float32)
tasks = len(os.listdir("/proc/self/task"))
print("ready", flush=True)
started = time.monotonic()
try:
    slow.shade(pixels, threads=2)
    result = {"interrupted": False}
except KeyboardInterrupt:
    result = {"interrupted": True, "at": time.monotonic(),
              "seconds": time.monotonic() - started}
result["tasks_before"] = tasks
result["tasks_after"] = len(os.listdir("/proc/self/task"))
print(json.dumps(result), flush=True)
"""


def test_ctrl_c_stops_a_long_pass_and_every_thread(fixture_module):
    import json
    import signal
    import subprocess
    import sys

    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED, fixture_module("SlowShade")],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    time.sleep(0.3)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, f"exit status {child.returncode}: {err}"
    result = json.loads(out)
    assert result["interrupted"], "the pass ended before the signal"
    assert result["at"] - sent < 0.5, "the pass went on after the signal"
    assert result["tasks_after"] == result["tasks_before"], "threads left"
