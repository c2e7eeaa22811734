"""The README cannot rot: its Python sessions print what it says they print,
its error table is the module's, and its drawing is what to_dot gives.

Convention: every ```python block of README.md is a session with `>>>` prompts,
run through doctest with fresh globals, in a temporary working directory (the
graph-file session writes files). Other blocks (```sh, ```dot) are checked by
the drawing test below."""
import doctest
import re
import shlex
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import _kiv as kiv

ROOT = Path(__file__).parents[2]
README = ROOT / "README.md"
TEXT = README.read_text(encoding="utf-8")
FENCE = re.compile(r"^```(\w*)\n(.*?)^```$", re.M | re.S)
# (language, body, line of the first body line)
BLOCKS = [(m[1], m[2], TEXT.count("\n", 0, m.start()) + 2) for m in FENCE.finditer(TEXT)]
SESSIONS = [(line, body) for lang, body, line in BLOCKS if lang == "python"]


def test_every_python_block_is_a_session():
    # A block without prompts would be shown to readers but never run here.
    assert SESSIONS
    not_sessions = [line for line, body in SESSIONS if not body.startswith(">>> ")]
    assert not not_sessions, f"python blocks without >>> at README.md lines {not_sessions}"


@pytest.mark.parametrize("line,body", SESSIONS, ids=[f"line{line}" for line, _ in SESSIONS])
def test_session_prints_what_the_readme_says(line, body, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    test = doctest.DocTestParser().get_doctest(body, {}, f"README.md:{line}", str(README), line - 1)
    report = []
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    runner.run(test, out=report.append)
    assert runner.failures == 0, "".join(report)
    assert runner.tries > 0


def error_table():
    """Rows of the README's error table: (code, name, message)."""
    section = TEXT[TEXT.index("\n## Errors\n"):]
    section = section[:section.index("\n## ", 1)]
    row = re.compile(r"^\| (\d+) \| `(\w+)` \| ([^|]+) \|", re.M)
    return [(int(code), name, message.strip()) for code, name, message in row.findall(section)]


def test_error_table_is_the_modules():
    module = [(member.value, name, member.__doc__) for name, member in kiv.errc.__members__.items()]
    assert error_table() == module


def drawing_blocks():
    section = TEXT[TEXT.index("\n## Drawing an equation\n"):]
    section = section[:section.index("\n## ", 1)]
    found = {lang: body for lang, body in FENCE.findall(section)}
    return found["sh"].strip(), found["dot"], section


def svg_labels(svg):
    """The node and edge titles and texts of an SVG drawn by dot, in a layout-free form."""
    return sorted(re.findall(r"<(?:title|text)\b[^>]*>([^<]*)</", svg))


@pytest.mark.skipif(shutil.which("dot") is None, reason="Graphviz dot is not installed")
def test_drawing_is_what_the_command_makes(tmp_path):
    command, dot_text, section = drawing_blocks()
    picture = re.search(r"!\[[^]]*\]\(([^)]+\.svg)\)", section)[1]
    assert command.endswith(f"-o {picture}")
    python_part = command.split(" | ")[0]
    assert python_part.startswith(".venv/bin/python ")
    python_part = shlex.quote(sys.executable) + python_part[len(".venv/bin/python"):]

    printed = subprocess.run(python_part, shell=True, cwd=ROOT, capture_output=True, text=True, check=True)
    assert printed.stdout.rstrip("\n") == dot_text.rstrip("\n")

    fresh = tmp_path / "drawn.svg"
    render = python_part + command[command.index(" | "):-len(picture)] + shlex.quote(str(fresh))
    subprocess.run(render, shell=True, cwd=ROOT, check=True)
    committed = (ROOT / picture).read_text(encoding="utf-8")
    assert svg_labels(committed) == svg_labels(fresh.read_text(encoding="utf-8"))
    assert len(committed) < 20_000
