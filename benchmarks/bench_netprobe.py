"""Connection-description assembly and pickling: netprobe's C++ against a plain Python rendition.

Three networks:

- large: two LifRef populations of 16384 neurons joined all four ways by FullProjAlignPost
  projections with EventCSRLinear(FixedProb(0.005), 0.6), about 5.3 million entries, one
  weight per connection;
- dense: 784x128 + 128x2 Dense layers with normally distributed weights (every entry its own
  value);
- per-synapse: two populations of 4096 neurons, an EventCSRLinear whose float32 weights are
  one per synapse drawn from eight levels, and an EventJitFPHomoLinear back.

For each network the script checks that both renditions give the same description (a
defaultdict(dict), the same source and target keys in the same orders, all plain ints, equal
values of the same numpy types) and that the C++ description's pickle loads back into an
equal one. It prints, best of --repeat runs:

- assembly: get_connection_matrix(), the Python rendition, and the dict-insert floor;
- pickle.dumps (highest protocol) of both descriptions, both pickle sizes and both
  pickle.loads times;
- peak memory (tracemalloc) of building each description.

The dict-insert floor is the bare cost of the description's inserts, without reading any
connection: from the finished description, each source's target keys are copied beforehand
(untimed) into a dict of their own; the timed part then fills a new defaultdict(dict) in the
description's source order with `dict.fromkeys(those_keys, w)`, w one shared numpy scalar.
`dict.fromkeys` of a dict is a C loop that presizes the new dict and reuses the stored hashes,
so it is the cheapest way CPython has to make dicts of these keys.

Targets (large network): get_connection_matrix() at least 10x faster than the rendition and
within 1.3x of the floor; its pickle.dumps at least 10x faster than the rendition's. The script
exits with status 1 when a content or round-trip check fails, 2 when only a speed target is
missed.

    python benchmarks/bench_netprobe.py [--repeat N] [--prob P] [--only large|dense|per-synapse]
"""
import argparse
import gc
import pickle
import re
import sys
import time
import tracemalloc
from collections import defaultdict

import brainpy as bp
import brainpy.math as bm
import numpy as np
from scipy.sparse import csr_matrix

from kelvra.Orvalis import netprobe


def python_connection_matrix(probe):
    """The straightforward Python rendition of the probe's assembly.

    It follows netprobe's rules: a float weight of an EventCSRLinear, a Python float or any
    floating-point array or scalar, is stored as numpy.float32 (per synapse for arrays), any
    other weight as numpy.uint32.
    """
    net = probe.network
    layers = {}
    for name in net.nodes().subset(bp.Projection):
        if re.match(r"[A-Z]\w+\d+", name) and netprobe.checkAttr(net.nodes().subset(bp.Projection)[name]):
            layers[name] = net.nodes().subset(bp.Projection)[name]
    # As the probe does, every entry is written through its attribute connection_matrix.
    probe.connection_matrix = defaultdict(dict)
    for conn in layers.values():
        src_offset = probe.index_map[netprobe.getAttribute(conn, "pre").name][0]
        dst_offset = probe.index_map[netprobe.getAttribute(conn, "post").name][0]
        comm = conn.comm
        if isinstance(comm, bp.dnn.EventCSRLinear):
            indices, indptr = np.asarray(comm.indices), np.asarray(comm.indptr)
            rows, cols = indptr.size - 1, int(np.max(indices) + 1)
            weight = comm.weight if isinstance(comm.weight, (int, float)) else np.asarray(comm.weight)
            if isinstance(weight, float) or (isinstance(weight, np.ndarray) and weight.dtype.kind == "f"):
                data = np.ones(indptr[-1]) * weight
                coo = csr_matrix((data, indices, indptr), shape=(rows, cols), dtype=np.float32).tocoo()
            else:
                data = np.ones(indptr[-1], dtype=np.uint32) * weight
                coo = csr_matrix((data, indices, indptr), shape=(rows, cols), dtype=np.uint32).tocoo()
            triples = zip(coo.row, coo.col, coo.data)
            convert = None
        elif isinstance(comm, bp.dnn.EventJitFPHomoLinear):
            coo = csr_matrix(np.asarray(comm.get_conn_matrix()), dtype=np.float32).tocoo()
            triples = zip(coo.col, coo.row, coo.data)
            convert = (lambda k: np.single(k).view("uint32")) if isinstance(comm.weight, float) else (
                lambda k: np.uint32(k).view("uint32"))
        elif isinstance(comm, bp.dnn.Dense):
            coo = csr_matrix(np.asarray(comm.W), dtype=np.float32).tocoo()
            triples = zip(coo.row, coo.col, coo.data)
            convert = None
        else:
            raise NotImplementedError
        for i, j, k in triples:
            src_abs_id = int(i + src_offset)
            dst_abs_id = int(j + dst_offset)
            probe.connection_matrix[src_abs_id][dst_abs_id] = k if convert is None else convert(k)
    return probe.connection_matrix


class CSRNet(bp.DynamicalSystem):
    def __init__(self, n, prob):
        super().__init__()
        self.A = bp.dyn.LifRef(n)
        self.B = bp.dyn.LifRef(n)
        for pre, post in [("A", "A"), ("A", "B"), ("B", "A"), ("B", "B")]:
            pre_pop, post_pop = getattr(self, pre), getattr(self, post)
            setattr(self, pre + "2" + post, bp.dyn.FullProjAlignPost(
                pre=pre_pop, delay=None,
                comm=bp.dnn.EventCSRLinear(bp.conn.FixedProb(prob, pre=n, post=n, seed=42), 0.6),
                syn=bp.dyn.Expon(n, tau=5.0), out=bp.dyn.COBA(E=0.0), post=post_pop))


class DenseNet(bp.DynamicalSystem):
    def __init__(self):
        super().__init__()
        self.i = bp.dyn.LifRef(784)
        self.r = bp.dyn.LifRef(128)
        self.o = bp.dyn.LifRef(2)
        for pre, post in [(self.i, self.r), (self.r, self.o)]:
            w = bp.init.Normal(0.0, 1.0)
            proj = bp.dyn.FullProjAlignPost(
                pre=pre, delay=None, comm=bp.dnn.Dense(pre.num, post.num, W_initializer=w),
                syn=bp.dyn.Expon(post.num, tau=5.0), out=bp.dyn.CUBA(), post=post)
            setattr(self, "x%d" % post.num, proj)


class PerSynapseNet(bp.DynamicalSystem):
    def __init__(self, n=4096, prob=0.02):
        super().__init__()
        self.A = bp.dyn.LifRef(n)
        self.B = bp.dyn.LifRef(n)
        conn = bp.conn.FixedProb(prob, pre=n, post=n, seed=42)
        nnz = conn.require("csr")[0].size
        levels = np.linspace(0.1, 0.8, 8).astype(np.float32)
        weights = np.random.default_rng(1).choice(levels, size=nnz)
        self.A2B = bp.dyn.FullProjAlignPost(
            pre=self.A, delay=None, comm=bp.dnn.EventCSRLinear(conn, weights),
            syn=bp.dyn.Expon(n, tau=5.0), out=bp.dyn.COBA(E=0.0), post=self.B)
        self.B2A = bp.dyn.FullProjAlignPost(
            pre=self.B, delay=None, comm=bp.dnn.EventJitFPHomoLinear(n, n, prob=prob, weight=0.5, seed=3),
            syn=bp.dyn.Expon(n, tau=5.0), out=bp.dyn.COBA(E=-80.0), post=self.A)


NETWORKS = {
    "large": lambda args: CSRNet(16384, args.prob),
    "dense": lambda args: DenseNet(),
    "per-synapse": lambda args: PerSynapseNet(),
}


def timed(fn, repeat, reset=lambda: None):
    best, result = float("inf"), None
    for _ in range(repeat):
        result = None
        reset()  # drop the previous result outside the timed region
        gc.collect()
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def peak_memory(fn):
    gc.collect()
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak


def same_description(a, b):
    """None when `a` holds exactly the content of `b`, else what differs."""
    if type(a) is not defaultdict or a.default_factory is not dict:
        return "not a defaultdict(dict)"
    if list(a) != list(b):
        return "source keys differ"
    if any(type(s) is not int for s in a):
        return "a source key is not a plain int"
    for src in a:
        inner, other = a[src], b[src]
        if type(inner) is not dict:
            return "the entries of source %d are not a dict" % src
        if list(inner) != list(other):
            return "targets of source %d differ" % src
        if any(type(t) is not int for t in inner):
            return "a target key of source %d is not a plain int" % src
        for t, v in inner.items():
            w = other[t]
            if type(v) is not type(w):
                return "value type of %d -> %d differs" % (src, t)
            if v.tobytes() != w.tobytes():
                return "value of %d -> %d differs" % (src, t)
    return None


def dict_insert_floor(description):
    """The timed part of the floor and its prepared input (see the module docstring)."""
    rows = [(src, dict.fromkeys(inner)) for src, inner in description.items()]
    w = np.float32(0.6)

    def fill():
        out = defaultdict(dict)
        for src, keys in rows:
            out[src] = dict.fromkeys(keys, w)
        return out

    return fill


def bench(label, net, repeat):
    probe = netprobe.BrainpyBase(net, 0.0)

    def drop_previous():
        probe.connection_matrix = None

    t_cpp, ours = timed(probe.get_connection_matrix, repeat, drop_previous)
    t_py, ref = timed(lambda: python_connection_matrix(probe), repeat, drop_previous)
    problems = []
    problem = same_description(ours, ref)
    if problem:
        problems.append("content: " + problem)
    entries = sum(len(v) for v in ours.values())
    distinct = len({id(v) for inner in ours.values() for v in inner.values()})

    fill = dict_insert_floor(ours)
    t_floor, _ = timed(fill, repeat)
    fill = None

    t_dump_cpp, blob_cpp = timed(lambda: pickle.dumps(ours, pickle.HIGHEST_PROTOCOL), repeat)
    t_dump_py, blob_py = timed(lambda: pickle.dumps(ref, pickle.HIGHEST_PROTOCOL), repeat)
    t_load_cpp, back = timed(lambda: pickle.loads(blob_cpp), repeat)
    problem = same_description(back, ours)
    if problem:
        problems.append("round trip: " + problem)
    back = None
    t_load_py, _ = timed(lambda: pickle.loads(blob_py), repeat)

    ours = ref = None
    drop_previous()
    mem_cpp = peak_memory(probe.get_connection_matrix)
    drop_previous()
    mem_py = peak_memory(lambda: python_connection_matrix(probe))
    drop_previous()

    print(f"{label}: {entries:,d} entries, {distinct:,d} distinct weight objects in the C++ description")
    print(f"  content equal to the rendition's: {'yes' if not problems else 'NO'}; "
          f"pickle round trip equal: {'yes' if not any(p.startswith('round') for p in problems) else 'NO'}")
    for p in problems:
        print(f"  ! {p}")
    print(f"  {'':24s} {'C++':>10s} {'rendition':>10s} {'ratio':>8s}")
    print(f"  {'get_connection_matrix s':24s} {t_cpp:10.3f} {t_py:10.3f} {t_py / t_cpp:7.1f}x"
          f"   ({entries / t_cpp / 1e6:.1f} vs {entries / t_py / 1e6:.1f} M entries/s)")
    print(f"  {'dict-insert floor s':24s} {t_floor:10.3f} {'':10s} {t_cpp / t_floor:7.2f}x  (C++ / floor)")
    print(f"  {'pickle.dumps s':24s} {t_dump_cpp:10.3f} {t_dump_py:10.3f} {t_dump_py / t_dump_cpp:7.1f}x")
    print(f"  {'pickle size MiB':24s} {len(blob_cpp) / 2**20:10.1f} {len(blob_py) / 2**20:10.1f} "
          f"{len(blob_py) / len(blob_cpp):7.1f}x")
    print(f"  {'pickle.loads s':24s} {t_load_cpp:10.3f} {t_load_py:10.3f} {t_load_py / t_load_cpp:7.1f}x")
    print(f"  {'peak memory MiB':24s} {mem_cpp / 2**20:10.1f} {mem_py / 2**20:10.1f}")
    return {
        "ok": not problems,
        "assembly": t_py / t_cpp,
        "floor": t_cpp / t_floor,
        "dumps": t_dump_py / t_dump_cpp,
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed runs of each measurement (best is kept)")
    parser.add_argument("--prob", type=float, default=0.005, help="connection probability of the large network")
    parser.add_argument("--only", choices=list(NETWORKS))
    args = parser.parse_args()
    bm.set_dt(0.1)
    results = {}
    for label, make in NETWORKS.items():
        if args.only and label != args.only:
            continue
        results[label] = bench(label, make(args), args.repeat)
    content_ok = all(r["ok"] for r in results.values())
    print(f"content and round trip: {'equal' if content_ok else 'DIFFER'}")
    speed_ok = True
    if "large" in results:
        r = results["large"]
        checks = [
            (f"get_connection_matrix >= 10x the rendition ({r['assembly']:.1f}x)", r["assembly"] >= 10.0),
            (f"get_connection_matrix within 1.3x of the floor ({r['floor']:.2f}x)", r["floor"] <= 1.3),
            (f"pickle.dumps >= 10x faster than the rendition's ({r['dumps']:.1f}x)", r["dumps"] >= 10.0),
        ]
        for text, met in checks:
            print(f"target {text}: {'met' if met else 'NOT met'}")
        speed_ok = all(met for _, met in checks)
    if not content_ok:
        return 1
    return 0 if speed_ok else 2


if __name__ == "__main__":
    sys.exit(main())
