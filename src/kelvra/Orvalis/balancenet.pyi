"""Excitatory/inhibitory reference network EINet and its soft-data export."""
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
from brainpy import math as bm
from brainpy._src.dynsys import DynamicalSystem as DynamicalSystem
from brainpy._src.initialize import Constant as Constant, OneInit as OneInit, ZeroInit as ZeroInit
from brainpy._src.initialize import noise as init_noise

class Exponential(bp.Projection):
    pron: bp.dyn.FullProjAlignPost
    def __init__(self, pre, post, delay, prob, g_max, tau, E, method, allow_multi_conn) -> None: ...

class EINet(bp.DynamicalSystem):
    neuron_scale: float
    E: bp.dyn.LifRef
    I: bp.dyn.LifRef
    E2E: Exponential
    E2I: Exponential
    I2E: Exponential
    I2I: Exponential
    def __init__(self, ne, ni, connect_prob, method, allow_multi_conn) -> None: ...
    def update(self, inpE) -> tuple[Any, Any]: ...
    def dump(self, download_path: str | os.PathLike[str], inpE, nStep: int, jit=True) -> None: ...
