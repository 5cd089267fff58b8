"""Top-level name of kelvra.Orvalis.netprobe: importing it gives that very module."""
import sys

import kelvra.Orvalis.netprobe as _netprobe

sys.modules[__name__] = _netprobe
