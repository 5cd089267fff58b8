"""Probes a small E/I network and prints its index map, constants and connection count.

    python examples/probe_example.py
"""
import brainpy as bp
import brainpy.math as bm

import netprobe


class SmallEI(bp.DynamicalSystem):
    def __init__(self, ne=400, ni=100, prob=0.05):
        super().__init__()
        self.E = bp.dyn.LifRef(ne, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
                               V_initializer=bp.init.Normal(-55.0, 2.0))
        self.I = bp.dyn.LifRef(ni, V_rest=-60.0, V_th=-50.0, V_reset=-60.0, tau=20.0, tau_ref=5.0,
                               V_initializer=bp.init.Normal(-55.0, 2.0))
        sizes = {"E": ne, "I": ni}
        for pre, post, weight, E in [("E", "E", 0.6, 0.0), ("E", "I", 0.6, 0.0),
                                     ("I", "E", 6.7, -80.0), ("I", "I", 6.7, -80.0)]:
            conn = bp.conn.FixedProb(prob, pre=sizes[pre], post=sizes[post], seed=42)
            setattr(self, pre + "2" + post, bp.dyn.FullProjAlignPost(
                pre=getattr(self, pre), delay=None, comm=bp.dnn.EventCSRLinear(conn, weight),
                syn=bp.dyn.Expon(sizes[post], tau=5.0 if pre == "E" else 10.0),
                out=bp.dyn.COBA(E=E), post=getattr(self, post)))


def main():
    bm.set_dt(0.1)
    probe = netprobe.BrainpyBase(SmallEI(), 20.0)
    print("index map:")
    for name, (start, end) in probe.index_map.items():
        print(f"  {name:<12} [{start}, {end})")
    print("constants:")
    for key, value in probe.cv.items():
        print(f"  {key:<8} {value}")
    table = probe.get_connection_matrix()
    print(f"connections: {sum(len(t) for t in table.values())} from {len(table)} sources "
          f"over {len(probe.layers)} projections")


if __name__ == "__main__":
    main()
