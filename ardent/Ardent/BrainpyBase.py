"""Stand-in for the kit's network probe ``Ardent.BrainpyBase.BrainpyBase``.

It is netprobe's probe, whose connection description covers every qualifying projection of
the network, not only those whose node names pass netprobe's name filter.
"""
import types

import brainpy as bp

from kelvra.Orvalis import netprobe

__all__ = ["BrainpyBase"]


class _Nodes:
    """What netprobe reads of ``network.nodes()``: ``subset(bp.Projection)``."""

    def __init__(self, projections):
        self._projections = projections

    def subset(self, cls):
        return dict(self._projections)


class BrainpyBase(netprobe.BrainpyBase):
    """netprobe's ``BrainpyBase(network, inpE, seed=42)``; the exports pass ``inpE`` 42.

    ``get_connection_matrix()`` takes every projection that ``netprobe.checkAttr`` accepts, in
    the network's node order, under its real node name (``layers``).
    """

    def get_connection_matrix(self):
        projections = self.network.nodes().subset(bp.Projection)
        layers = {name: proj for name, proj in projections.items() if netprobe.checkAttr(proj)}
        # netprobe's assembly, run over the same projections renamed so that its name filter
        # passes each of them; it reads only `network.nodes().subset(...)` and `index_map`.
        shim = types.SimpleNamespace(
            network=types.SimpleNamespace(
                nodes=lambda: _Nodes({f"Projection{i}": proj for i, proj in enumerate(layers.values())})
            ),
            index_map=self.index_map,
        )
        netprobe.BrainpyBase.get_connection_matrix(shim)
        self.layers = layers
        self.connection_matrix = shim.connection_matrix
        return self.connection_matrix
