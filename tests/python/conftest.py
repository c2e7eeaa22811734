import os

import pytest

# Set by scripts/sanitize.sh to the sanitizer the module was built with.
SANITIZED = os.environ.get("KIV_SANITIZED", "")


def pytest_collection_modifyitems(config, items):
    # Resident size says nothing under a sanitizer: AddressSanitizer's
    # quarantine holds freed memory (LeakSanitizer covers leaks there), and
    # ThreadSanitizer's allocator caches freed blocks per thread beside its
    # shadow memory. The plain suite measures.
    reasons = {
        "address": "AddressSanitizer's quarantine holds freed memory; LeakSanitizer covers leaks here",
        "thread": "ThreadSanitizer's allocator and shadow memory grow with every thread that frees; the plain suite measures",
    }
    if SANITIZED not in reasons:
        return
    skip = pytest.mark.skip(reason=reasons[SANITIZED])
    for item in items:
        if item.get_closest_marker("measures_memory"):
            item.add_marker(skip)


def pytest_sessionfinish(session, exitstatus):
    # Under AddressSanitizer: everything still reachable from the interpreter
    # is in use; what LeakSanitizer finds now was lost by someone.
    if SANITIZED != "address":
        return
    import ctypes
    import gc

    gc.collect()
    check = getattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check")
    if check() != 0:
        print("\nLeakSanitizer: the test session leaked memory (report above)", flush=True)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
