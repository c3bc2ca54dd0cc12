"""What the tests of the mirel package share: the build folder's files."""

import os
import subprocess

import pytest

BUILD = os.environ.get("MIREL_BUILD_DIR", "")


def built(*parts: str) -> str:
    path = os.path.join(BUILD, *parts)
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built (MIREL_BUILD_DIR={BUILD!r})")
    return path


@pytest.fixture(scope="session")
def module_path() -> str:
    return built("Mirel.shd")


@pytest.fixture(scope="session")
def shader_host() -> str:
    return built("shader-host")


@pytest.fixture(scope="session")
def fixture_module():
    """The path of one of the build's fixture modules, by name."""
    return lambda name: built("fixtures", name + ".shd")


def run(*command: str) -> subprocess.CompletedProcess:
    return subprocess.run(command, stdin=subprocess.DEVNULL,
                          capture_output=True, encoding="utf-8", errors="replace",
                          check=False)
