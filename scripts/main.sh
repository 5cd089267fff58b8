#!/usr/bin/env bash
# Builds and installs everything into .venv, then runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
.venv/bin/python examples/probe_example.py "$@"
