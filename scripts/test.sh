#!/usr/bin/env bash
# Builds and installs everything into .venv, then runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python -m pytest tests -q -p no:cacheprovider "$@"
