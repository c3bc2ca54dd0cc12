"""The Python examples of the README and docs/python.md run as written."""

import os
import re

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PAGES = ["README.md", os.path.join("docs", "python.md")]


def examples(page: str) -> list:
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), re.M | re.S)


@pytest.mark.parametrize("page", PAGES)
def test_the_examples_run(page, tmp_path, monkeypatch, capsys):
    found = examples(page)
    assert found, f"{page} has no Python example"
    monkeypatch.chdir(tmp_path)
    for code in found:
        exec(compile(code, page, "exec"), {"__name__": "__example__"})
