"""The engine knows no Python: only the bindings (src/py/) include pybind11,
Python's headers or a header of the bindings. And no engine file reaches a
header through its own directory, past the header trees that keep the parts
apart in the build (CMakeLists.txt lists the edges they allow)."""
from __future__ import annotations

import pathlib
import re

import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)
ENGINE = ["rt", "equation", "archive"]


def includes(path: pathlib.Path) -> list[tuple[str, str]]:
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def sources(*parts: str) -> list[pathlib.Path]:
    return sorted(p for part in parts for p in (SRC / part).rglob("*") if p.suffix in (".cpp", ".hpp"))


def knows_python(target: str) -> bool:
    return target.startswith(("py/", "pybind11/")) or target in ("Python.h", "pybind11.h")


@pytest.mark.parametrize("path", sources(*ENGINE, "lib", "helper"), ids=lambda p: str(p.relative_to(SRC)))
def test_only_the_bindings_know_python(path):
    assert [t for _, t in includes(path) if knows_python(t)] == []


@pytest.mark.parametrize("path", sources(*ENGINE, "py"), ids=lambda p: str(p.relative_to(SRC)))
def test_engine_headers_are_reached_through_the_header_trees(path):
    local = [t for kind, t in includes(path) if kind == '"' and (path.parent / t).exists()]
    assert local == []


def test_the_checks_see_the_sources():
    assert (SRC / "rt" / "expr.cpp") in sources(*ENGINE) and (SRC / "py" / "module.cpp") in sources("py")
