#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# .venv-asan-<version> (for the interpreter PYTHON names, as setup.sh does) and runs the tests
# of the compiled modules under them. Arguments replace the default test files. Prints the time
# the build and the run took.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/venv.sh
VENV=.venv-asan-$PY_VERSION
start=$SECONDS

# The interpreter is not instrumented: the sanitizer runtime is preloaded into it, with the C++
# runtime, whose __cxa_throw ASan must find when it starts.
libasan=$(gcc -print-file-name=libasan.so)
libstdcxx=$(g++ -print-file-name=libstdc++.so.6)
[ -f "$libasan" ] && [ -f "$libstdcxx" ] || { echo "gcc has no libasan.so or libstdc++.so.6" >&2; exit 1; }

# taichi (imported by brainpy) opens its core with RTLD_DEEPBIND, which ASan refuses, and has
# no setting for it: a preloaded dlopen that clears the flag goes before ASan's own.
mkdir -p build/asan
shim=$PWD/build/asan/no_deepbind.so
cat > build/asan/no_deepbind.c <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
void *dlopen(const char *file, int mode) {
    static void *(*next)(const char *, int);
    if (!next) next = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
    return next(file, mode & ~RTLD_DEEPBIND);
}
EOF
gcc -shared -fPIC -O2 -o "$shim" build/asan/no_deepbind.c -ldl

[ -x $VENV/bin/python ] || "$PY" -m venv $VENV
pip=($VENV/bin/python -m pip install -q -c constraints.txt)
"${pip[@]}" --upgrade pip
"${pip[@]}" pytest
build=(--build-constraint "$PWD/constraints.txt")
# -O1 -g with asserts on: readable reports, and a shorter build than -O2.
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
link="-fsanitize=address,undefined"
"${pip[@]}" "${build[@]}" -Ccmake.build-type=RelWithDebInfo \
  "-Ccmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" \
  "-Ccmake.define.CMAKE_CXX_FLAGS=$flags" "-Ccmake.define.CMAKE_MODULE_LINKER_FLAGS=$link" \
  "-Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=$link" -Ccmake.define.ORVALIS_WERROR=ON .
if [ -d ardent ] && [ "${ORVALIS_SKIP_ARDENT:-}" != "1" ]; then
  "${pip[@]}" "${build[@]}" ./ardent
fi
built=$SECONDS
echo "sanitizer build: $((built - start)) s"

# PYTHONMALLOC=malloc: Python objects come from malloc, so ASan sees their use after free.
# Not reported: leaks (the interpreter keeps much alive at exit) and allocator mismatches,
# which the uninstrumented libraries (jaxlib, taichi) are not checked for. The tests' fresh
# interpreters inherit all of this.
tests=("$@")
[ ${#tests[@]} -gt 0 ] || tests=(tests/test_pyclass.py tests/test_netprobe.py)
status=0
env LD_PRELOAD="$shim:$libasan:$libstdcxx" PYTHONMALLOC=malloc \
  ASAN_OPTIONS=detect_leaks=0:alloc_dealloc_mismatch=0:verify_asan_link_order=0 \
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  $VENV/bin/python -m pytest -q -p no:cacheprovider "${tests[@]}" || status=$?
echo "sanitizer build: $((built - start)) s, tests: $((SECONDS - built)) s"
exit $status
