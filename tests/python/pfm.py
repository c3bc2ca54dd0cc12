"""PFM files for the tests, read and written here rather than by the host,
so that what shader-host writes is read by code of the tests' own."""

import numpy as np


def write_pfm(path: str, rgb: np.ndarray) -> None:
    """An (height, width, 3) float32 array as a little-endian colour PFM."""
    height, width, channels = rgb.shape
    assert channels == 3 and rgb.dtype == np.float32
    with open(path, "wb") as f:
        f.write(f"PF\n{width} {height}\n-1.0\n".encode("ascii"))
        # Rows are stored bottom first.
        f.write(np.ascontiguousarray(rgb[::-1]).astype("<f4").tobytes())


def read_pfm(path: str) -> np.ndarray:
    """A colour PFM as an (height, width, 3) float32 array, top row first."""
    with open(path, "rb") as f:
        data = f.read()
    fields = data.split(maxsplit=4)
    magic, width, height, scale = fields[0], int(fields[1]), int(fields[2]), float(fields[3])
    assert magic == b"PF", magic
    pixels = np.frombuffer(data, dtype="<f4" if scale < 0 else ">f4",
                           count=width * height * 3,
                           offset=len(data) - width * height * 12)
    return pixels.reshape(height, width, 3)[::-1].astype(np.float32)
