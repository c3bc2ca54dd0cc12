"""Builds the mirel package's extension with CMake, from this source tree.

The extension (python/) links the host's own libraries, so pip configures
the project here with the tests off and builds the package target alone:
the extension, and the shader-host and Mirel.shd the package carries.
CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs, as for any CMake build.
"""

import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version() -> str:
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    found = re.search(r"project\(Mirel\s+VERSION\s+([0-9.]+)", text)
    if found is None:
        raise RuntimeError("CMakeLists.txt: no project(Mirel VERSION ...)")
    return found.group(1)


class CMakeBuild(build_ext):
    """Configures and builds the CMake project's package target, then takes
    the extension and the files beside it from its package folder."""

    def build_extension(self, ext: Extension) -> None:
        build = Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DMIREL_BUILD_TESTS=OFF",
            "-DMIREL_BUILD_PYTHON=ON",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target",
                        "mirel_python"], check=True)
        package = build / "python" / "mirel"
        destination = Path(self.get_ext_fullpath(ext.name)).parent
        destination.mkdir(parents=True, exist_ok=True)
        built = list(package.glob("_mirel*.so"))
        if len(built) != 1:
            raise RuntimeError(f"{package}: expected one _mirel extension, found {built}")
        # The extension under the name this Python imports, and the files
        # the build folder links to, as files.
        shutil.copyfile(built[0], self.get_ext_fullpath(ext.name))
        for name in ("shader-host", "Mirel.shd"):
            shutil.copyfile(package / name, destination / name)
            shutil.copymode(package / name, destination / name)


setup(
    version=project_version(),
    ext_modules=[Extension("mirel._mirel", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
