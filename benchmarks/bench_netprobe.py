"""Connection-description assembly: netprobe's C++ against a plain Python rendition.

Two networks: two LifRef populations of 16384 neurons joined all four ways by
FullProjAlignPost projections with EventCSRLinear(FixedProb(0.005), 0.6) (about 5.4 million
synapses), and a dense 784x128 + 128x2 network. For each, the script checks that both
renditions give the same description (keys in the same orders, the same value types and a
byte-identical pickle) and prints entries, seconds, entries per second, peak memory and the
ratio.

    python benchmarks/bench_netprobe.py [--repeat N] [--prob P]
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
    """The straightforward Python rendition of the probe's assembly."""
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
            if isinstance(comm.weight, float):
                data = np.ones(indptr[-1]) * comm.weight
                coo = csr_matrix((data, indices, indptr), shape=(rows, cols), dtype=np.float32).tocoo()
            else:
                data = np.ones(indptr[-1], dtype=np.uint32) * comm.weight
                coo = csr_matrix((data, indices, indptr), shape=(rows, cols), dtype=np.uint32).tocoo()
            triples = zip(coo.row, coo.col, coo.data)
        elif isinstance(comm, bp.dnn.Dense):
            coo = csr_matrix(np.asarray(comm.W), dtype=np.float32).tocoo()
            triples = zip(coo.row, coo.col, coo.data)
        else:
            raise NotImplementedError
        for i, j, k in triples:
            src_abs_id = int(i + src_offset)
            dst_abs_id = int(j + dst_offset)
            probe.connection_matrix[src_abs_id][dst_abs_id] = k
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
    if list(a) != list(b):
        return "source keys differ"
    for src in a:
        if list(a[src].items()) != list(b[src].items()):
            return "entries of source %d differ" % src
        if any(type(x) is not type(y) for x, y in zip(a[src].values(), b[src].values())):
            return "value types of source %d differ" % src
    if pickle.dumps(a, pickle.HIGHEST_PROTOCOL) != pickle.dumps(b, pickle.HIGHEST_PROTOCOL):
        return "pickles differ"
    return None


def bench(label, net, repeat):
    probe = netprobe.BrainpyBase(net, 0.0)
    def drop_previous():
        probe.connection_matrix = None

    t_cpp, ours = timed(probe.get_connection_matrix, repeat, drop_previous)
    t_py, ref = timed(lambda: python_connection_matrix(probe), repeat, drop_previous)
    problem = same_description(ours, ref)
    entries = sum(len(v) for v in ours.values())
    ours = ref = None
    drop_previous()
    mem_cpp = peak_memory(probe.get_connection_matrix)
    drop_previous()
    mem_py = peak_memory(lambda: python_connection_matrix(probe))
    drop_previous()
    print(f"{label}: {entries} entries, identical output: {'yes' if problem is None else 'NO, ' + problem}")
    for name, t, mem in [("C++", t_cpp, mem_cpp), ("Python", t_py, mem_py)]:
        print(f"  {name:<7} {t:8.3f} s  {entries / t / 1e6:7.2f} M entries/s  peak {mem / 2**20:8.1f} MiB")
    print(f"  ratio   {t_py / t_cpp:8.1f} x faster")
    return problem is None, t_py / t_cpp


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per rendition (best is kept)")
    parser.add_argument("--prob", type=float, default=0.005, help="connection probability of the large network")
    args = parser.parse_args()
    bm.set_dt(0.1)
    ok_large, ratio = bench("large CSR network (2 x 16384 neurons)", CSRNet(16384, args.prob), args.repeat)
    ok_dense, _ = bench("dense 784x128 + 128x2 network", DenseNet(), args.repeat)
    target = ok_large and ok_dense and ratio >= 10.0
    print(f"target (identical output, large network >= 10x): {'met' if target else 'NOT met'}")
    return 0 if target else 1


if __name__ == "__main__":
    sys.exit(main())
