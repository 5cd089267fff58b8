"""Excitatory-only reference network EINet on brainpy's parts, grouped connectivity and a constant initializer."""
import os
import pickle as pickle
import random as random
import warnings as warnings
from pathlib import Path as Path
from typing import Any

import brainpy as bp
import jax as jax
import numpy as np
from Ardent.BrainpyBase import BrainpyBase as BrainpyBase
from brainpy import math as bm, tools as tools
from brainpy._src.dynsys import DynamicalSystem as DynamicalSystem
from brainpy._src.initialize import Constant as Constant, OneInit as OneInit, ZeroInit as ZeroInit
from brainpy._src.initialize import noise as init_noise
from brainpy._src.initialize.base import _InterLayerInitializer

def createConn(nNeuron: int, fanOut: int, groupSize: int) -> tuple[list[np.int64], list[np.int64]]: ...
def createInitV(nNeuron, fanOut, groupSize) -> None: ...

class Customized_initializer(_InterLayerInitializer):
    value: Any
    def __init__(self, value=1.0) -> None: ...
    def __call__(self, shape, dtype=None) -> bm.Array: ...

class Exponential(bp.Projection):
    pron: bp.dyn.FullProjAlignPost
    def __init__(self, pre, post, delay, prob, g_max, tau, E, method, allow_multi_conn) -> None: ...

class EINet(bp.DynamicalSystem):
    neuron_scale: int
    E: bp.dyn.LifRef
    E2E: Exponential
    def __init__(self, ne, ni, connect_prob, method, allow_multi_conn) -> None: ...
    def update(self, inpE) -> Any: ...
    def dump(self, download_path: str | os.PathLike[str], inpE, nStep: int, jit=True) -> None: ...
