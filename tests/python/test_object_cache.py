"""The object cache (`cache_dir`) is used only in a directory that belongs to
this user and that no one else may write to, as ssh treats its keys: one that
another user made in a shared sticky folder such as /tmp would let them read,
replace or remove what is cached. Elsewhere compiling works as before,
uncached. Another user's side runs under setpriv."""
import os
import shutil
import subprocess
import tempfile

import pytest

import _kiv as kiv

OTHER = 4242  # a user id nobody on the test machine has
ROOT = os.geteuid() == 0


def as_other(*command):
    subprocess.run(["setpriv", f"--reuid={OTHER}", f"--regid={OTHER}", "--clear-groups", *command], check=True)


def private(path, mode=0o700):
    os.mkdir(path)
    os.chmod(path, mode)
    return path


def made_by_other(path, mode):
    as_other("mkdir", "-m", oct(mode)[2:], path)
    return path


def linked(target, link):
    os.symlink(target, link)
    return link


# case -> (needs root, makes the directory in a shared sticky folder and
# returns the cache_dir to use and the directory to look in, whether it is used)
CASES = {
    "a private directory of this user": (False, lambda d: private(f"{d}/cache"), True),
    "missing: made, owner-only": (False, lambda d: f"{d}/new/cache", True),
    "this user's, the group may write": (False, lambda d: private(f"{d}/cache", 0o770), False),
    "this user's, anyone may write": (False, lambda d: private(f"{d}/cache", 0o777), False),
    "another user's, private": (True, lambda d: made_by_other(f"{d}/cache", 0o700), False),
    "another user's, anyone may write": (True, lambda d: made_by_other(f"{d}/cache", 0o777), False),
    "another user's, through a link of this user's":
        (True, lambda d: linked(made_by_other(f"{d}/theirs", 0o777), f"{d}/cache"), False),
}


@pytest.fixture
def shared():
    """A folder anyone may write to, sticky, as /tmp is."""
    d = tempfile.mkdtemp(dir="/tmp", prefix="kiv-shared-")
    os.chmod(d, 0o1777)
    yield d
    shutil.rmtree(d)


@pytest.mark.parametrize("case", list(CASES))
def test_the_cache_directory_must_be_this_users_alone(shared, case):
    needs_root, make, used = CASES[case]
    if needs_root and not ROOT:
        pytest.skip("making another user's directory needs root")
    cache = make(shared)
    eq = kiv.equation(f"x * sin(y) + {len(case)}")
    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    o.cache_dir = cache
    eq._options = o
    assert eq.wait_for_kernel()
    files = os.listdir(cache) if os.path.isdir(cache) else []  # through the link, too
    assert bool(files) == used, files
    if used:
        assert os.stat(cache).st_mode & 0o777 == 0o700


def test_a_nul_in_the_cache_directory_uses_none(tmp_path):
    """A NUL would cut the name short, to another directory."""
    eq = kiv.equation("x * cos(y) + 2")
    o = kiv._Options()
    o.backend = kiv.Backend.COMPILE
    o.cache_dir = f"{tmp_path}\0/elsewhere"
    eq._options = o
    assert eq.wait_for_kernel()
    assert os.listdir(tmp_path) == []
