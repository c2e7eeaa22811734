"""What every workload receives: the mode, the timing profile and a logger."""
from __future__ import annotations

import sys
import time
from dataclasses import dataclass, field

from .timing import Profile


@dataclass
class Context:
    quick: bool
    profile: Profile
    started: float = field(default_factory=time.perf_counter)

    def log(self, msg: str) -> None:
        print(f"[{time.perf_counter() - self.started:7.1f}s] {msg}", file=sys.stderr, flush=True)
