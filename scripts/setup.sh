#!/usr/bin/env bash
# Makes the venv of the interpreter that PYTHON names (default python3; see scripts/venv.sh)
# and installs that interpreter's pinned dependency set and this package into it. A venv made
# by another interpreter is made anew, never reused.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/venv.sh
identity='import sys; print(sys.base_prefix, "-", sys.version.replace("\n", " "))'
want=$("$PY" -c "$identity")
if [ ! -e "$VENV" ]; then
  "$PY" -m venv "$VENV"
else
  have=$("$VENV/bin/python" -c "$identity" 2>/dev/null || echo "an interpreter that no longer runs")
  if [ "$have" != "$want" ]; then
    echo "setup: $VENV was made by $have, not by $PY ($want): making it anew" >&2
    "$PY" -m venv --clear "$VENV"
  fi
fi
pip=("$VENV/bin/python" -m pip install -q -c constraints.txt)
# The venv's own pip may know neither -C nor --build-constraint: take the pinned one first.
"${pip[@]}" --upgrade pip
"${pip[@]}" pytest
# The build environments get the same pins (numpy is the one the modules compile against).
build=(--build-constraint "$PWD/constraints.txt")
# In CI, compiler warnings fail the build.
werror=OFF
[ "${CI:-}" = "true" ] && werror=ON
"${pip[@]}" "${build[@]}" "-Ccmake.define.ORVALIS_WERROR=$werror" .
# Stand-in for the kit's Ardent.BrainpyBase; a site that has the real module skips this.
if [ -d ardent ] && [ "${ORVALIS_SKIP_ARDENT:-}" != "1" ]; then
  "${pip[@]}" "${build[@]}" ./ardent
fi
