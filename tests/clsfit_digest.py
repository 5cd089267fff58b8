"""A digest of an array that two processes can compare: clsfit_session.py and
clsfit_reference.py report the drawn data with it."""
import hashlib

import numpy as np


def digest(array):
    """Names an array's dtype, shape and contents."""
    array = np.ascontiguousarray(array)
    return hashlib.sha256(f"{array.dtype.str} {array.shape} ".encode() + array.tobytes()).hexdigest()
