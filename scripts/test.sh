#!/usr/bin/env bash
# Builds and installs everything into the venv of the interpreter that PYTHON names (default
# python3; see scripts/venv.sh), then runs the test suite there.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/venv.sh
bash scripts/setup.sh
"$VENV/bin/python" -m pytest tests -q -p no:cacheprovider "$@"
