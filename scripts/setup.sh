#!/usr/bin/env bash
# Creates .venv (once) and installs the pinned dependency set and this package into it.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
.venv/bin/python -m pip install -q -c constraints.txt pytest
# In CI, compiler warnings fail the build.
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
.venv/bin/python -m pip install -q -c constraints.txt "-Ccmake.define.ORVALIS_WERROR=$werror" .
# Stand-in for the kit's Ardent.BrainpyBase; a site that has the real module skips this.
if [ -d ardent ] && [ "${ORVALIS_SKIP_ARDENT:-}" != "1" ]; then
  .venv/bin/python -m pip install -q -c constraints.txt ./ardent
fi
