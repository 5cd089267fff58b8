#!/usr/bin/env bash
# Builds and installs everything into .venv, then runs the main job: an export of the E/I
# reference network to the folder given (default out/).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/export_reference.py "${1:-out}"
