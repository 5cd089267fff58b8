#!/usr/bin/env bash
# Creates .venv (once) and installs the pinned dependency set and this package into it.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
[ -x .venv/bin/python ] || "$PY" -m venv .venv
pip=(.venv/bin/python -m pip install -q -c constraints.txt)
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
