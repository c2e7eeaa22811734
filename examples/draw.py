"""Draw an equation's Jacobian program with Graphviz: the outputs are double
octagons, the inputs boxes; operand order shows on the edges of ordered nodes."""
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import kiv

f = kiv.equation("x * sin(y) / (1 + x**2)")
dot = f.to_dot()
print(dot)

if shutil.which("dot"):
    out = Path(tempfile.mkdtemp()) / "equation.svg"
    subprocess.run(["dot", "-Tsvg", "-o", str(out)], input=dot, text=True, check=True)
    print("drawn to", out)
else:
    print("Graphviz's dot is not installed; the text above is the drawing", file=sys.stderr)
