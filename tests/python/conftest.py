import os

import pytest

# Set by scripts/sanitize.sh to the sanitizer the module was built with.
SANITIZED = os.environ.get("KIV_SANITIZED", "")


def pytest_collection_modifyitems(config, items):
    if SANITIZED != "address":
        return
    skip = pytest.mark.skip(reason="AddressSanitizer's quarantine holds freed memory; LeakSanitizer covers leaks here")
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
