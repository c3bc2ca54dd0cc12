"""mirel.Module's loading and info, mirel.check and the version: each as
shader-host tells the same."""

import json
import os
import re

import numpy as np
import pytest

import mirel
from conftest import run


def elf_header(elf_class: int, machine: int) -> bytes:
    """The first bytes of an ELF shared library for another machine."""
    header = bytearray(256)
    header[0:7] = b"\x7fELF" + bytes([elf_class, 1, 1])
    header[16:18] = (3).to_bytes(2, "little")  # ET_DYN
    header[18:20] = machine.to_bytes(2, "little")
    return bytes(header)


def test_modules_a_host_cannot_use_raise_naming_file_and_cause(
        tmp_path, fixture_module, shader_host):
    (tmp_path / "arm64.shd").write_bytes(elf_header(2, 183))
    (tmp_path / "notes.shd").write_text("hello\n")
    (tmp_path / "folder.shd").mkdir()
    cases = [
        (str(tmp_path / "absent.shd"), "no such file"),
        (str(tmp_path / "folder.shd"), "directory"),
        (str(tmp_path / "notes.shd"), "not a dynamic library"),
        (str(tmp_path / "arm64.shd"), "built as a 64-bit ARM64 ELF"),
        (fixture_module("MissingEntries"),
         "missing entries: VelkShaderHostInfo, VelkShaderFinish"),
    ]
    for path, cause in cases:
        with pytest.raises(mirel.ModuleError) as raised:
            mirel.Module(path)
        message = str(raised.value)
        assert message.startswith(os.path.abspath(path) + ": ")
        assert cause in message
        # The same line shader-host info gives.
        assert message in run(shader_host, "info", path).stderr


def test_a_relative_path_is_loaded_as_its_absolute_path(module_path,
                                                        monkeypatch):
    monkeypatch.chdir(os.path.dirname(module_path))
    with mirel.Module(os.path.basename(module_path)) as m:
        assert m.path == module_path
        assert repr(m) == f"<mirel.Module {module_path!r} (loaded)>"


def info_lines(shader_host: str, path: str) -> dict:
    """shader-host info's output, a "name: value" line each."""
    done = run(shader_host, "info", path)
    assert done.returncode == 0, done.stderr
    lines = {}
    for line in done.stdout.splitlines():
        name, _, value = line.partition(":")
        lines[name.strip()] = value.strip()
    return lines


def listed(items) -> str:
    return ", ".join(items) or "none"


@pytest.mark.parametrize("name", ["Mirel", "fixtures/PrintsAtLoad"])
def test_info_tells_what_shader_host_info_does(shader_host, name):
    path = os.path.join(os.environ["MIREL_BUILD_DIR"], name + ".shd")
    with mirel.Module(path) as m:
        info = m.info()
    told = info_lines(shader_host, path)
    assert info["module"] == told["module"] == path
    assert info["format"] == told["format"]
    assert f"{info['size']} bytes" == told["size"]
    assert listed(info["imports"]) == told["imports"]
    assert listed(info["code_at_load"]) == told["at load"]
    assert listed(info["writable_sections"]) == told["writable"]
    assert listed(info["writable_executable_sections"]) == told["W+X"]
    assert info["malformed"] is None and "malformed" not in told
    assert f"0x{info['flags']:08x} (kShaderCapabilityBit0 set)" == told["flags"]
    assert info["capability_bit0"] and info["information_status"] == 0
    assert info["entries"] == {
        entry: True for entry in ("VelkShaderInformation", "VelkShaderInitialize",
                                  "VelkShaderHostInfo", "VelkShaderFinish",
                                  "VelkShaderShade")}
    assert info["version"] is None


def test_the_version_is_the_projects(shader_host):
    told = run(shader_host, "--version").stdout.split()
    assert told == ["shader-host", mirel.__version__]
    assert re.fullmatch(r"\d+\.\d+\.\d+", mirel.__version__)


def reported(command_output: str) -> dict:
    """A check report without what differs from run to run: its timings, and
    which of the threads check's threads met a wrong value before the first
    to meet one stopped them all (its status is the same every run)."""
    report = json.loads(command_output) if isinstance(command_output, str) else command_output
    report.pop("seconds")
    for check in report["checks"]:
        check.pop("seconds")
        if check["name"] == "shade-threads":
            check.pop("detail")
    return report


# The module itself, a fault the checks fail, and one that crashes every
# check that shades: each report as shader-host gives it.
@pytest.mark.parametrize("name,strict", [("Mirel", False), ("Mirel", True),
                                         ("fixtures/ClampsColors", False),
                                         ("fixtures/ClampsColors", True),
                                         ("fixtures/CrashesInShade", False)])
def test_check_reports_as_shader_host_check_json(shader_host, name, strict):
    path = os.path.join(os.environ["MIREL_BUILD_DIR"], name + ".shd")
    report = mirel.check(path, strict=strict, jobs=4)
    command = [shader_host, "check", "--json", "--jobs", "4", path]
    if strict:
        command.insert(3, "--strict")
    done = run(*command)
    assert reported(report) == reported(done.stdout)
    assert (report["failed"] == 0) == (done.returncode == 0)


def test_check_sees_crashes_and_counts_failures(fixture_module):
    report = mirel.check(fixture_module("CrashesInShade"))
    statuses = {c["name"]: c["status"] for c in report["checks"]}
    assert statuses["entries-return"] == "crashed"
    assert report["failed"] > 0
    clean = mirel.check(mirel.BUNDLED_MODULE)
    assert clean["failed"] == 0 and clean["warnings"] == 0


def test_check_without_a_module_file_raises(tmp_path, monkeypatch):
    # A name that starts like an option is still the module's.
    monkeypatch.chdir(tmp_path)
    with pytest.raises(mirel.ModuleError,
                       match=f"{tmp_path}/-absent.shd: no such file"):
        mirel.check("-absent.shd")
    with pytest.raises(ValueError, match="jobs"):
        mirel.check(mirel.BUNDLED_MODULE, jobs=0)


def test_the_bundled_module_is_the_build_s(module_path):
    assert os.path.samefile(mirel.BUNDLED_MODULE, module_path)
    with mirel.Module(mirel.BUNDLED_MODULE) as m:
        pixels = np.ones((2, 3), np.float32)
        np.testing.assert_array_equal(m.shade(pixels, (1, 2, 3)),
                                      [[1, 2, 3], [1, 2, 3]])

