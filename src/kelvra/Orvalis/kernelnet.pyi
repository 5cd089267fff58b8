"""Excitatory-only reference network EINet on its own neuron, synapse and projection classes."""
import os
import pickle as pickle
import random as random
import warnings as warnings
from functools import partial as partial
from pathlib import Path as Path
from typing import Any as Any, Callable as Callable, Dict as Dict, Optional as Optional, Sequence as Sequence
from typing import Union as Union

import brainpy as bp
import jax as jax
import numpy as np
from Ardent.BrainpyBase import BrainpyBase as BrainpyBase
from brainpy import check as check, math as bm
from brainpy._src.context import share as share
from brainpy._src.delay import delay_identifier as delay_identifier
from brainpy._src.delay import register_delay_by_return as register_delay_by_return
from brainpy._src.dyn._docs import dpneu_doc as dpneu_doc, if_doc as if_doc, lif_doc as lif_doc
from brainpy._src.dyn._docs import ltc_doc as ltc_doc, pneu_doc as pneu_doc, ref_doc as ref_doc
from brainpy._src.dyn.base import SynDyn as SynDyn
from brainpy._src.dyn.neurons import lif as lif
from brainpy._src.dyn.neurons.base import GradNeuDyn as GradNeuDyn
from brainpy._src.dynsys import DynamicalSystem as DynamicalSystem, Projection as Projection
from brainpy._src.initialize import Constant as Constant, Initializer as Initializer, OneInit as OneInit
from brainpy._src.initialize import ZeroInit as ZeroInit, parameter as parameter, variable_ as variable_
from brainpy._src.initialize import noise as init_noise
from brainpy._src.integrators import JointEq as JointEq, odeint as odeint, sdeint as sdeint
from brainpy._src.mixin import AlignPost as AlignPost, BindCondData as BindCondData, JointType as JointType
from brainpy._src.mixin import ParamDescriber as ParamDescriber, ReturnInfo as ReturnInfo
from brainpy._src.mixin import SupportAutoDelay as SupportAutoDelay
from brainpy.check import is_initializer as is_initializer
from brainpy.types import ArrayType as ArrayType, Shape as Shape, Sharding as Sharding
from jax.lax import stop_gradient as stop_gradient

class myFullProjAlignPost(Projection):
    comm: DynamicalSystem
    syn: DynamicalSystem
    refs: dict[str, Any]
    def __init__(
        self,
        pre: "JointType[DynamicalSystem, SupportAutoDelay]",
        delay: "Union[None, int, float]",
        comm: "DynamicalSystem",
        syn: "JointType[DynamicalSystem, AlignPost]",
        out: "JointType[DynamicalSystem, BindCondData]",
        post: "DynamicalSystem",
        out_label: "Optional[str]" = None,
        name: "Optional[str]" = None,
        mode: "Optional[bm.Mode]" = None,
    ) -> None: ...
    def update(self) -> Any: ...
    @property
    def delay(self) -> Any: ...
    @property
    def pre(self) -> DynamicalSystem: ...
    @property
    def post(self) -> DynamicalSystem: ...
    @property
    def out(self) -> DynamicalSystem: ...

def lif_generated_function_dt1(shape, V_rest, tau, XX, VV, TT) -> Any: ...
def syn_generated_function_dt1(shape, tau, GG, TT) -> Any: ...

class my_LifRef(lif.LifRefLTC):
    def derivative(self, V, t, I) -> Any: ...
    def update(self, x=None) -> Any: ...

class my_Expon(SynDyn, AlignPost):
    tau: Any
    g: bm.Variable
    def __init__(
        self,
        size: "Union[int, Sequence[int]]",
        keep_size: "bool" = False,
        sharding: "Optional[Sequence[str]]" = None,
        method: "str" = "exp_auto",
        name: "Optional[str]" = None,
        mode: "Optional[bm.Mode]" = None,
        tau: "Union[float, ArrayType, Callable]" = 8.0,
    ) -> None: ...
    def derivative(self, g, t) -> Any: ...
    def reset_state(self, batch_or_mode=None, **kwargs) -> None: ...
    def update(self, x=None) -> Any: ...
    def add_current(self, x) -> None: ...
    def return_info(self) -> bm.Variable: ...

class Exponential(bp.Projection):
    pron: myFullProjAlignPost
    def __init__(self, pre, post, delay, prob, g_max, tau, E, method, allow_multi_conn) -> None: ...
    def update(self, *args, **kwargs) -> None: ...

class EINet(bp.DynamicalSystem):
    neuron_scale: int
    E: my_LifRef
    E2E: Exponential
    def __init__(self, ne, ni, connect_prob, method, allow_multi_conn) -> None: ...
    def update(self, inpE) -> bm.Variable: ...
    def dump(self, download_path: str | os.PathLike[str], inpE, nStep: int, jit=True) -> None: ...
