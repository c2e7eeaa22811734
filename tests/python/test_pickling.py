"""Equations that travel: pickle (every protocol), copy, deepcopy and
from_bytes give an equation that answers every request bit for bit like the
original, with its options, its remember flag and its model attributes where
the form carries them; kernels travel to the same user's processes; pickled
forms of another version are refused; process pools of both start methods run
requests of a pickled equation. Damaged bytes: test_files' table of damage,
which checks from_bytes beside load."""
import concurrent.futures
import copy
import multiprocessing
import operator
import pickle

import numpy as np
import pytest

import _kiv as kiv
from requests_by_kind import ask, bits

W = kiv.Want
E = kiv.errc
RNG = np.random.default_rng(18)
X3 = RNG.uniform(-2.0, 2.0, size=(3, 11))
V3 = RNG.uniform(-1.0, 1.0, size=(3, 11))


def model_one():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return kiv.sqrt(1 + x * x) * kiv.cos(y - z) + x * y * z - kiv.tanh(y) / (2 + kiv.abs(z))


def model_several():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return [x * kiv.sin(y) + z ** 2, kiv.exp(x * y) / (1 + z * z), kiv.atan2(y, x)]


def answers(eq):
    """Every kind the equation answers, at a batch and at one point."""
    n = len(eq.symbols)
    x = X3[:n]
    v = V3[:n]
    w = np.linspace(-1.0, 1.0, eq.outputs * x.shape[1]).reshape(eq.outputs, -1)
    out = {}
    for kind in W:
        if kind == W.HVP and eq.outputs != 1:
            continue
        at = [(x[:, :1], v[:, :1], w[:, :1])] if kind == W.HESSIAN and eq.outputs != 1 else \
            [(x, v, w), (x[:, 0], v[:, 0], w[:, 0])]
        for i, (p, d, c) in enumerate(at):
            out[kind.name, i] = bits(ask(eq, kind, p, d, c))
    return out


def plain(tmp_path):
    return kiv.equation(model_one)


def several(tmp_path):
    return kiv.equation(model_several)


def derivatives_built(tmp_path):
    eq = kiv.equation(model_several)
    answers(eq)
    return eq


def kernels_carried(tmp_path):
    eq = kiv.equation(model_one)
    eq._options.backend = kiv.Backend.COMPILE
    for kind in W:
        assert eq.wait_for_kernel(kind), kind
    return eq


def loaded(tmp_path):
    kiv.equation(model_several).save(tmp_path / "s.kivg")
    return kiv.load(tmp_path / "s.kivg")


def remembered(tmp_path):
    eq = kiv.equation(model_one, remember=True)
    eq.evaluate(X3[:, 0])
    return eq


def no_symbols(tmp_path):
    return kiv.equation(lambda: [kiv.Expression(2.5) * 3.0, kiv.Expression(-1.0)])


def with_settings(tmp_path):
    eq = kiv.equation(model_one)
    eq._options.cache_dir = str(tmp_path)
    eq._options.device = "cpu:0"
    eq._options.threads = 3
    eq._options.contract = False  # stored in the file: a lost flag shows in the bits
    return eq


EQUATIONS = [plain, several, derivatives_built, kernels_carried, loaded, remembered, no_symbols, with_settings]

WAYS = {f"pickle protocol {p}": (lambda e, p=p: pickle.loads(pickle.dumps(e, protocol=p)))
        for p in range(pickle.HIGHEST_PROTOCOL + 1)}
WAYS["copy"] = copy.copy
WAYS["deepcopy"] = copy.deepcopy
WAYS["from_bytes"] = lambda e: kiv.from_bytes(e.to_bytes())
WAYS["from_bytes of a memoryview"] = lambda e: kiv.from_bytes(memoryview(bytearray(e.to_bytes())))


@pytest.mark.parametrize("make", EQUATIONS, ids=lambda f: f.__name__)
def test_round_trips_answer_bit_for_bit(tmp_path, make):
    eq = make(tmp_path)
    want = answers(eq)
    for way, travel in WAYS.items():
        back = travel(eq)
        assert type(back) is kiv.Equation and back is not eq, way
        assert (back.symbols, back.outputs) == (eq.symbols, eq.outputs), way
        assert answers(back) == want, way
        assert answers(back) == want, way  # again: remembered answers too
        if way.startswith("from_bytes"):
            # The graph file's own: the settings files leave out are the defaults.
            o = back._options
            assert (o.cache_dir, o.device, o.threads) == ("", "", None), way
            assert o.contract == eq._options.contract and o.backend == eq._options.backend, way
        else:
            assert back._options == eq._options, way
            assert back.__reduce__()[1][0][3] == eq.__reduce__()[1][0][3], way  # the remember flag


def test_model_attributes_travel_with_pickles_only():
    def area():
        """The area of a rectangle."""
        return kiv.var("w") * kiv.var("h")

    eq = kiv.equation(area)
    eq.note = {"unit": "m^2"}
    for back in (pickle.loads(pickle.dumps(eq)), copy.copy(eq), copy.deepcopy(eq)):
        assert (back.__name__, back.__doc__, back.note) == ("area", "The area of a rectangle.", {"unit": "m^2"})
    assert not hasattr(kiv.from_bytes(eq.to_bytes()), "__name__")


def test_deepcopy_does_not_share_attributes():
    eq = kiv.equation("x")
    eq.note = [1]
    back = copy.deepcopy(eq)
    back.note.append(2)
    assert eq.note == [1]


def test_to_bytes_is_what_save_writes(tmp_path):
    eq = kiv.equation(model_several)
    eq.save(tmp_path / "s.kivg")
    assert eq.to_bytes() == (tmp_path / "s.kivg").read_bytes()
    eq.verify(tmp_path / "s.kivg")


def test_copy_adopts_carried_kernels_at_once():
    eq = kernels_carried(None)
    back = copy.copy(eq)
    assert back.uses_kernel is True  # before any wait: only adoption can make it true
    # A kind that never compiles under this ADAPT setting still runs machine code: adopted.
    probe = pickle.loads(pickle.dumps(eq))
    probe._options.backend = kiv.Backend.ADAPT
    probe._options.warm_points = 10 ** 12
    assert all(probe.wait_for_kernel(kind) for kind in W)


def pickled_state(eq):
    fn, (state,) = eq.__reduce__()
    assert fn is kiv._equation_from_pickle
    return state


@pytest.mark.parametrize("change", [
    lambda s: ("kiv.Equation", 2) + s[2:],         # a later version
    lambda s: ("kiv.Expression",) + s[1:],         # another tag
    lambda s: s[:-1],                              # another layout
    lambda s: s[:3] + ("yes",) + s[4:],            # a field of another type
    lambda s: list(s),
    lambda s: s[2],                                # the bytes alone
    lambda s: s[:6] + (-1,) + s[7:],               # threads no equation has
    lambda s: s[:6] + (2 ** 32,) + s[7:],
    lambda s: s[:2] + (s[2].decode("latin-1"),) + s[3:],   # the data as text
    lambda s: s[:4] + ("/tmp/a\0b",) + s[5:],      # a cache_dir a NUL cuts short
], ids=["version 2", "tag", "short", "field type", "list", "bytes", "threads -1", "threads 2**32", "data as str",
        "NUL in cache_dir"])
def test_pickled_forms_of_another_version_or_damaged_are_refused(change):
    state = pickled_state(kiv.equation(model_one))
    with pytest.raises(kiv.Error) as err:
        kiv._equation_from_pickle(change(state))
    assert err.value.code == E.bad_archive


def test_damaged_bytes_inside_a_pickle_are_refused_as_a_damaged_file():
    state = pickled_state(kiv.equation(model_one))
    data = bytearray(state[2])
    data[len(data) // 2] ^= 0x40
    with pytest.raises(kiv.Error) as err:
        kiv._equation_from_pickle(state[:2] + (bytes(data),) + state[3:])
    assert err.value.code == E.archive_corrupt


@pytest.mark.parametrize("data", [None, 3, "text"], ids=repr)
def test_from_bytes_takes_bytes_like_objects_only(data):
    with pytest.raises(TypeError):
        kiv.from_bytes(data)


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_process_pools_run_requests_of_a_pickled_equation(method):
    eq = kernels_carried(None)
    big = RNG.uniform(-2.0, 2.0, size=(3, 40000))
    want = [bits(eq.gradient(big)), bits(eq.evaluate(X3))]
    # The parent's sweep pool exists now: a forked child must build its own.
    ctx = multiprocessing.get_context(method)
    with concurrent.futures.ProcessPoolExecutor(max_workers=2, mp_context=ctx) as pool:
        grads = list(pool.map(operator.methodcaller("gradient", big), [eq, eq]))
        values = list(pool.map(operator.methodcaller("evaluate", X3), [eq]))
    assert [bits(g) for g in grads] == [want[0]] * 2
    assert bits(values[0]) == want[1]
