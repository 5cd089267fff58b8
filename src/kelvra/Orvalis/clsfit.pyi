"""Training side of the spiking classifier: Trainer and SNN, trained for 30 epochs on import."""
import json as json
import pickle as pickle
import time as time
import warnings as warnings
from typing import Any, Callable

import brainpy as bp
import jax as jax
import matplotlib.pyplot as plt
import numpy as np
from brainpy import math as bm
from brainpy.neurons import LIF as LIF
from brainpy.synapses import Exponential as Exponential
from matplotlib.gridspec import GridSpec as GridSpec

class Trainer:
    net: bp.DynamicalSystem
    opt: bp.optim.Optimizer
    num_step: int
    f_grad: Callable[[Any, Any], tuple[Any, Any, Any]]
    def __init__(self, net, opt, num_step) -> None: ...
    def f_loss(self, x_data, y_data) -> tuple[Any, Any]: ...
    def f_train(self, x_data, y_data) -> tuple[Any, Any]: ...

class SNN(bp.DynamicalSystem):
    num_in: int
    num_rec: int
    num_out: int
    r: bp.dyn.Lif
    o: bp.dyn.Integrator
    i2r: bp.Sequential
    r2o: bp.Sequential
    def __init__(self, num_in, num_rec, num_out) -> None: ...
    def update(self, spike) -> Any: ...

# Left by the training run of the import.
num_in: int
num_rec: int
num_sample: int
num_step: int
num_class: int
mask: bm.Array
x_data: bm.Array
y_data: bm.Array
net: SNN
trainer: Trainer
iEpoch: int
loss: Any
acc: Any
