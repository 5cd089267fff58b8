"""Spiking networks on brainpy: the network probe, reference networks and the soft-data export.

The modules are imported one by one (``from kelvra.Orvalis import netprobe``); importing the
package itself loads none of them.
"""
