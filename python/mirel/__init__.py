"""Shader modules from Python, on NumPy arrays, through the Mirel host.

A module is loaded once with :class:`Module` and shades float32 arrays of
RGB or RGBA pixels, one shade call per pixel, exactly as ``shader-host
shade`` does, over every core. :func:`check` holds a module file to the
host's contract, as ``shader-host check`` does.

    import numpy as np
    import mirel

    with mirel.Module(mirel.BUNDLED_MODULE) as module:
        pixels = np.random.default_rng(1).random((480, 640, 3), np.float32)
        shaded = module.shade(pixels, filter=(1.0, 0.6, 0.3))
"""

import json
import operator
import os
import subprocess
from types import TracebackType
from typing import Any, Dict, Optional, Sequence, Type, Union

import numpy as np

from . import _mirel
from ._mirel import ModuleError

__all__ = ["BUNDLED_MODULE", "Module", "ModuleError", "__version__", "check"]

#: The project's version, the one ``shader-host --version`` prints.
__version__: str = _mirel.__version__

_HERE = os.path.dirname(os.path.abspath(__file__))
#: The path of the ``Mirel.shd`` built and installed with this package.
BUNDLED_MODULE: str = os.path.join(_HERE, "Mirel.shd")
_SHADER_HOST = os.path.join(_HERE, "shader-host")

PathLike = Union[str, "os.PathLike[str]"]


def _float32_bits(values: Any, what: str, shape: tuple) -> list:
    """The float32 bit patterns of `values`, rounded as np.float32 rounds."""
    as_float = np.asarray(values, dtype=np.float32)
    if as_float.shape != shape:
        wanted = f"{shape[0]} numbers" if shape else "one number"
        raise ValueError(f"{what} must be {wanted}, not shape {as_float.shape}")
    return [int(bits) for bits in as_float.reshape(-1).view(np.uint32)]


def _pixels_as_is(pixels: Any) -> np.ndarray:
    """`pixels` as a C-contiguous float32 array: itself when it is one, else
    one copy, converted when float32 holds every value exactly."""
    array = np.asarray(pixels)
    if not np.can_cast(array.dtype, np.float32, casting="safe"):
        raise TypeError(
            f"Cannot cast pixels from {array.dtype!r} to dtype('float32') "
            "according to the rule 'safe': convert them first "
            "(pixels.astype(np.float32)) if rounding them is what you want")
    if array.ndim < 1 or array.shape[-1] not in (3, 4):
        raise ValueError(
            "pixels must have 3 (RGB) or 4 (RGBA) values on the last axis, "
            f"not shape {array.shape}")
    return np.require(array, dtype=np.float32, requirements=["C", "A"])


def _checked_out(out: Any, shape: tuple) -> np.ndarray:
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy.ndarray, not {type(out).__name__}")
    if out.dtype != np.float32 or not out.dtype.isnative:
        raise TypeError(
            f"out must be a float32 array to be written as it is, not {out.dtype!r}")
    if out.shape != shape:
        raise ValueError(f"out has shape {out.shape}, the pixels {shape}")
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    return out


class Module:
    """A shader module, loaded by the path given, as a host loads it.

    ``Module(path)`` loads the file once; :meth:`close` (or leaving a
    ``with`` block) unloads it, after which :meth:`shade` and :meth:`info`
    raise ``ValueError``. A module that cannot be used raises
    :class:`ModuleError`, naming the file and the cause: no such file, not
    a library, built for another machine, or an entry missing, as
    ``shader-host info`` refuses it.

    Every method may be called from any thread, several at once.
    """

    def __init__(self, path: PathLike) -> None:
        self._module = _mirel.Module(os.fspath(path))

    @property
    def path(self) -> str:
        """The module's absolute path."""
        return self._module.path

    @property
    def closed(self) -> bool:
        """Whether :meth:`close` has been called."""
        return self._module.closed

    def close(self) -> None:
        """Unloads the module (once a pass running on another thread ends).
        Closing it again does nothing."""
        self._module.close()

    def __enter__(self) -> "Module":
        return self

    def __exit__(self, kind: Optional[Type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "loaded"
        return f"<mirel.Module {self.path!r} ({state})>"

    def info(self) -> Dict[str, Any]:
        """What ``shader-host info`` tells of the module, as a dict.

        Keys: ``module`` (the path), ``format`` ("64-bit x86-64 Linux shared
        object", ...), ``version`` (a Windows file's version resource, or
        None), ``size`` (bytes), ``imports``, ``delay_loaded_imports``,
        ``code_at_load`` (what the platform loader runs for it: an entry
        point, constructors, ...), ``writable_sections``,
        ``writable_executable_sections`` (lists of names, empty for none),
        ``malformed`` (why the file's tables cannot be read, or None),
        ``entries`` (each entry's name: whether it was found), ``flags``
        (the flags word VelkShaderInformation sets), ``capability_bit0``
        and ``information_status`` (what that entry returned).
        """
        return self._module.info()

    def shade(self, pixels: Any, filter: Sequence[float] = (1.0, 1.0, 1.0),
              alpha: float = 1.0, *, threads: Optional[int] = None,
              out: Optional[np.ndarray] = None) -> np.ndarray:
        """Shades every pixel through the module: one shade call per pixel.

        ``pixels`` is an array whose last axis holds 3 (RGB) or 4 (RGBA)
        float32 values; any other axes are pixels too. Each pixel's RGB is
        the sample colour, ``filter`` (3 numbers) the source colour and
        ``alpha`` the source alpha, each rounded to float32 as np.float32
        rounds it. The result's RGB is the module's filteredColor and, for
        RGBA, its alpha is the module's: the input's alpha is not passed to
        the module, as ``shader-host shade`` does not pass it. For Mirel.shd
        the RGB is ``pixels[..., :3] * np.float32(filter)``, bit for bit,
        and the alpha the bits of ``np.float32(alpha)``.

        Returns a new C-contiguous float32 array of the pixels' shape, or
        writes into ``out`` and returns it. ``out`` must be a writeable
        float32 array of that shape (another layout gets the result through
        one copy); it may be ``pixels`` itself.

        A C-contiguous, aligned float32 ``pixels`` is read where it is,
        with no copy. Another layout, or a dtype that float32 holds exactly
        (float16, int8, int16, uint8, uint16, bool, or float32 of the other
        byte order), is converted once; anything else (float64, int32,
        int64, complex, objects) raises ``TypeError``, as
        ``np.can_cast(dtype, np.float32)`` refuses it. A last axis of
        another size, or ``out`` of another shape or read-only, raises
        ``ValueError``; ``out`` of another dtype ``TypeError``.

        The work is split in bands over ``threads`` threads (default: one
        for each core), with the GIL released, so other Python threads run
        meanwhile. Ctrl-C (SIGINT) stops a long call with
        ``KeyboardInterrupt`` within a few milliseconds: no band is begun
        after it, every worker thread has ended, and ``out`` is left partly
        written. A closed module raises ``ValueError``.
        """
        source = _pixels_as_is(pixels)
        filter_bits = _float32_bits(filter, "filter", (3,))
        (alpha_bits,) = _float32_bits(alpha, "alpha", ())
        if threads is None:
            count = 0
        else:
            count = operator.index(threads)
            if count < 1:
                raise ValueError(f"threads must be 1 or more, not {count}")
            # A pass never has more threads than bands; this only keeps the
            # number within what the extension takes.
            count = min(count, 1 << 16)
        if out is None:
            target = np.empty(source.shape, dtype=np.float32)
        else:
            target = _checked_out(out, source.shape)
            if not (target.flags.c_contiguous and target.flags.aligned):
                target = np.empty(source.shape, dtype=np.float32)
            elif (np.may_share_memory(source, target) and
                  source.__array_interface__["data"][0]
                  != target.__array_interface__["data"][0]):
                # Shading in place reads each pixel before writing it; any
                # other overlap would read what was already written.
                source = source.copy()
        if source.size:
            self._module.shade(source, target, filter_bits, alpha_bits, count)
        if out is not None and target is not out:
            np.copyto(out, target)
            return out
        return target


def check(path: PathLike, *, strict: bool = False,
          jobs: Optional[int] = None) -> Dict[str, Any]:
    """Holds the module file at ``path`` to the host's contract.

    Runs ``shader-host check --json`` (the one installed with this package)
    and returns its report, parsed: the module's path, the seed, each
    check's name, description, level, status ("passed", "failed",
    "crashed", "timed out", "skipped"), what it counts as, detail, what the
    module printed and time, and the counts. The module is never loaded in
    this process: each check runs in a child process of its own, so a
    module that crashes or hangs gives a report like any other. ``strict``
    counts the recommended checks' warnings as failures, ``jobs`` sets how
    many checks run at once (default: one for each core).

    Raises :class:`ModuleError` with the command's message when it gives
    no report: no file at ``path``, a file it refuses before checking, or
    a ``jobs`` above its limit.
    """
    command = [_SHADER_HOST, "check", "--json"]
    if strict:
        command.append("--strict")
    if jobs is not None:
        count = operator.index(jobs)
        if count < 1:
            raise ValueError(f"jobs must be 1 or more, not {count}")
        command += ["--jobs", str(count)]
    # After "--" the path is a path, whatever it begins with.
    command += ["--", os.fspath(path)]
    done = subprocess.run(command, stdin=subprocess.DEVNULL,
                          capture_output=True, encoding="utf-8",
                          errors="replace", check=False)
    try:
        return json.loads(done.stdout)
    except ValueError:
        # The command's own line, "shader-host: PATH: cause".
        said = [line.removeprefix("shader-host: ")
                for line in done.stderr.splitlines()
                if line.startswith("shader-host: ")]
        raise ModuleError(said[0] if said else done.stderr.strip() or
                          f"shader-host check: exit status {done.returncode}"
                          ) from None
