"""Spiking classifier SNN with trained weights read from ./i2r_W.npy and ./r2o_W.npy, and its soft-data export.

clsrun's twin, with the same interface: update writes each step's input over the input spikes;
the populations fire at 1.0.
"""
from kelvra.Orvalis.clsrun import *
