# Sourced by setup.sh, main.sh and test.sh, from the repository's root: the interpreter they
# build for and the venv they use. PYTHON names the interpreter (default python3); each minor
# version has a venv of its own, .venv-3.10/, .venv-3.11/, ... Sets PY, PY_VERSION and VENV.
PY=${PYTHON:-python3}
# The versions that constraints.txt has a pinned set for: those its python_version markers name.
PY_SETS=$(grep -Eo "python_version *== *[\"'][0-9.]+" constraints.txt | grep -Eo '[0-9.]+$' | sort -uV |
          paste -sd, | sed 's/,/, /g')
if ! PY_VERSION=$("$PY" -c 'import sys; sys.implementation.name == "cpython" or sys.exit(1); print("%d.%d" % sys.version_info[:2])'); then
  echo "error: cannot run '$PY' as a CPython interpreter; set PYTHON= to a CPython interpreter (pinned sets: $PY_SETS)" >&2
  exit 1
fi
if ! grep -Eq "python_version *== *[\"']$PY_VERSION[\"']" constraints.txt; then
  echo "error: '$PY' is CPython $PY_VERSION; constraints.txt pins sets for $PY_SETS only" >&2
  exit 1
fi
VENV=.venv-$PY_VERSION
