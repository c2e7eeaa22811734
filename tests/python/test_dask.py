"""kiv.dask.apply on a real LocalCluster (two worker processes on loopback,
one cluster for the module): results laid out and valued exactly as the eager
request, chunked along the points; the equation rebuilt once per worker; a
worker that dies mid-computation survived; a COMPILE equation's workers adopt
its carried kernels. And importing kiv never imports dask."""
import logging
import os
import subprocess
import sys

import numpy as np
import pytest

distributed = pytest.importorskip("distributed")
da = pytest.importorskip("dask.array")

import _kiv  # noqa: E402
import kiv  # noqa: E402
import kiv.dask  # noqa: E402
from requests_by_kind import bits  # noqa: E402

W = kiv.Want
RNG = np.random.default_rng(14)
X = RNG.uniform(-2.0, 2.0, size=(3, 1000))
X[:, ::37] = np.nan


def model_one():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return kiv.sqrt(1 + x * x) * kiv.cos(y - z) + x * y * z - kiv.log(y) / (2 + kiv.abs(z))


def model_several():
    x, y, z = kiv.var("x"), kiv.var("y"), kiv.var("z")
    return [x * kiv.sin(y) + z ** 2, kiv.exp(x * y) / (1 + z * z)]


METHOD = {W.VALUE: "evaluate", W.JACOBIAN: "jacobian", W.GRADIENT: "gradient", W.HESSIAN: "hessian"}


@pytest.fixture(scope="module")
def client(tmp_path_factory):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address=None, silence_logs=logging.ERROR,
                                  local_directory=str(tmp_path_factory.mktemp("dask"))) as cluster:
        with distributed.Client(cluster) as c:
            yield c


def computed(result):
    if isinstance(result, tuple):
        return tuple(r.compute() for r in result)
    return result.compute()


CASES = [
    # (model, kind, chunks of X)
    (model_one, W.VALUE, (3, 100)),
    (model_one, W.GRADIENT, (3, 333)),
    (model_one, W.JACOBIAN, (3, 1000)),
    (model_one, W.HESSIAN, (3, 250)),
    (model_several, W.VALUE, (3, 128)),
    (model_several, W.JACOBIAN, (3, 300)),
    (model_several, W.GRADIENT, (1, 200)),  # chunked along the symbols too: rechunked
]


@pytest.mark.parametrize("model, kind, chunks", CASES,
                         ids=[f"{m.__name__}-{k.name}-{c}" for m, k, c in CASES])
def test_apply_equals_the_eager_request(client, model, kind, chunks):
    eq = kiv.equation(model)
    want = getattr(eq, METHOD[kind])(X)
    got = kiv.dask.apply(eq, da.from_array(X, chunks=chunks), want=kind)
    parts = got if isinstance(got, tuple) else (got,)
    for p in parts:
        # Chunked along the point axis as X is, whole along every other axis.
        assert p.chunks[-1] == da.from_array(X, chunks=chunks).chunks[1]
        assert all(len(c) == 1 for c in p.chunks[:-1])
    assert bits(computed(got)) == bits(want)


def test_equation_is_rebuilt_once_per_worker(client):
    eq = kiv.equation(model_one)
    eq.marker = "once per worker"
    kiv.dask.apply(eq, da.from_array(X, chunks=(3, 25))).compute()  # 40 chunks

    def rebuilt():
        return [e for e in kiv.dask._rebuilt.values() if getattr(e, "marker", None) == "once per worker"]

    counts = client.run(lambda: len(rebuilt()))
    assert sum(counts.values()) >= 1 and all(c <= 1 for c in counts.values())


def test_unpickled_on_workers_with_threads_left_to_dask(client):
    eq = kiv.equation(model_one)
    eq.marker = "threads"
    kiv.dask.apply(eq, da.from_array(X, chunks=(3, 500))).compute()
    threads = client.run(lambda: [e._options.threads for e in kiv.dask._rebuilt.values()
                                  if getattr(e, "marker", None) == "threads"])
    assert all(t in ([], [1]) for t in threads.values())


def die_once(block, marker, block_info=None):
    """Kills its worker process the first time the third chunk runs."""
    if block_info[0]["chunk-location"][1] == 2:
        try:
            os.remove(marker)
        except FileNotFoundError:
            return block
        os._exit(1)
    return block


def test_a_worker_that_dies_mid_computation_is_survived(client, tmp_path):
    marker = tmp_path / "die"
    marker.write_text("")
    eq = kiv.equation(model_several)
    points = da.from_array(X, chunks=(3, 100)).map_blocks(die_once, str(marker), dtype=float)
    got = computed(kiv.dask.apply(eq, points, want=W.JACOBIAN))
    assert not marker.exists()  # a worker did die
    assert bits(got) == bits(eq.jacobian(X))  # nothing lost or doubled


def test_workers_adopt_carried_kernels(client):
    eq = kiv.equation(model_one)
    eq._options.backend = kiv.Backend.COMPILE
    assert eq.wait_for_kernel(W.VALUE) and eq.wait_for_kernel(W.GRADIENT)
    # Under ADAPT with a threshold never reached nothing compiles on a worker, so
    # a kernel running there was adopted from the bytes.
    eq._options.backend = kiv.Backend.ADAPT
    eq._options.warm_points = 10 ** 12
    eq.marker = "kernels"
    got = kiv.dask.apply(eq, da.from_array(X, chunks=(3, 250)), want=W.GRADIENT).compute()
    assert bits(got) == bits(eq.gradient(X))
    uses = client.run(lambda: [e.wait_for_kernel(W.GRADIENT) for e in kiv.dask._rebuilt.values()
                               if getattr(e, "marker", None) == "kernels"])
    assert [u for us in uses.values() for u in us] and all(all(us) for us in uses.values())


@pytest.mark.parametrize("kind", [W.HVP, W.VJP, W.JVP])
def test_seeded_kinds_are_refused(kind):
    with pytest.raises(ValueError, match="takes more than a point"):
        kiv.dask.apply(kiv.equation(model_one), da.from_array(X), want=kind)


@pytest.mark.parametrize("points", [np.zeros((2, 5)), np.zeros(3)], ids=["wrong symbol count", "flat"])
def test_points_of_another_shape_are_refused(points):
    with pytest.raises(ValueError, match=r"X must have shape \(3, n\)"):
        kiv.dask.apply(kiv.equation(model_one), da.from_array(points))


def test_importing_kiv_never_imports_dask():
    code = "import sys, kiv; assert not any(m == 'dask' or m.startswith('dask.') for m in sys.modules)"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(_kiv.__file__),
                                                       os.path.dirname(os.path.dirname(kiv.__file__))]))
    subprocess.run([sys.executable, "-c", code], env=env, check=True)
