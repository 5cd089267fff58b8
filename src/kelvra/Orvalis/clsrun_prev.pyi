"""Spiking classifier SNN with trained weights read from ./i2r_W.npy and ./r2o_W.npy, and its soft-data export.

clsrun's twin: update writes each step's input over the input spikes; the populations fire at 1.0.
"""
import json as json
import os
import pickle as pickle
import time as time
import warnings as warnings
from pathlib import Path as Path
from typing import Any

import brainpy as bp
import brainpy.math as bm
import jax as jax
import matplotlib.pyplot as plt
import numpy as np
from brainpy.neurons import LIF as LIF
from matplotlib.gridspec import GridSpec as GridSpec
from netprobe import BrainpyBase as BrainpyBase

class Exponential(bp.Projection):
    pron: bp.dyn.FullProjAlignPost
    def __init__(self, pre, post, tau) -> None: ...

class Exponential_prob(bp.Projection):
    pron: bp.dyn.FullProjAlignPost
    def __init__(self, pre, post, tau) -> None: ...

class SNN(bp.DynamicalSystem):
    neuron_scale: int
    num_in: Any
    num_rec: Any
    num_out: Any
    i: bp.dyn.LifRef
    r: bp.dyn.LifRef
    o: bp.dyn.LifRef
    i2r: Exponential
    r2o: Exponential
    def __init__(self, num_in, num_rec, num_out) -> None: ...
    def update(self, spike) -> Any: ...
    def dump(self, download_path: str | os.PathLike[str], inpS, jit=True) -> None: ...
