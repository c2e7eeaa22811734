"""Save an equation with its compiled kernels, then load it in a second
process, which adopts the kernels instead of compiling them again."""
import subprocess
import sys
import tempfile
from pathlib import Path

import kiv

path = Path(tempfile.mkdtemp()) / "model.kiv"

f = kiv.equation("x * exp(-y) + sin(x * y)")
options = kiv._Options()
options.backend = kiv.Backend.COMPILE
f._options = options
for want in (kiv.Want.VALUE, kiv.Want.JACOBIAN):
    assert f.wait_for_kernel(want)
f.save(path)
print(f"saved {f} to {path} ({path.stat().st_size} bytes)")

child = f"""
import kiv
g = kiv.load({str(path)!r})
g.verify({str(path)!r})
print("loaded:", g.loaded, "kernel adopted without compiling:", g.uses_kernel)
print("jacobian at (1, 2):", g.jacobian([1.0, 2.0]))
"""
out = subprocess.run([sys.executable, "-c", child], check=True, capture_output=True, text=True).stdout
print(out, end="")
assert "adopted without compiling: True" in out
