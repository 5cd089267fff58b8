#!/usr/bin/env bash
# Builds and installs everything into the venv of the interpreter that PYTHON names (default
# python3; see scripts/venv.sh), then runs the main job: an export of the E/I reference network
# to the folder given (default out/).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/venv.sh
bash scripts/setup.sh
"$VENV/bin/python" examples/export_reference.py "${1:-out}"
