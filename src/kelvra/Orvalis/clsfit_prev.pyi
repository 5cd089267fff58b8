"""The same module as clsfit under its own name: Trainer and SNN, trained for 30 epochs on import."""
from kelvra.Orvalis.clsfit import *
