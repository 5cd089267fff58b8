# Sourced by setup.sh, main.sh and test.sh, from the repository's root: the interpreter they
# build for and the venv they use. PYTHON names the interpreter (default python3); each minor
# version has a venv of its own, .venv-3.10/, .venv-3.11/, ... Sets PY, PY_VERSION and VENV.
PY=${PYTHON:-python3}
# A name such as python3.10 that does not run (pyenv's shim while that version is not the
# active one) stands for the newest installed pyenv version of that minor version.
if ! "$PY" -c '' 2>/dev/null && [[ "$PY" =~ ^python([0-9]+\.[0-9]+)$ ]]; then
  for root in "$(pyenv root 2>/dev/null || true)" "${PYENV_ROOT:-}" "$HOME/.pyenv"; do
    [ -n "$root" ] || continue
    found=$(printf '%s\n' "$root"/versions/"${BASH_REMATCH[1]}".*/bin/"$PY" | sort -rV |
            while IFS= read -r candidate; do
              if [ -x "$candidate" ] && "$candidate" -c '' 2>/dev/null; then echo "$candidate"; break; fi
            done)
    if [ -n "$found" ]; then
      PY=$found
      break
    fi
  done
fi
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
