# Sourced by scripts/test and scripts/demo: creates .venv with Python 3.12 (or 3.11+) and
# installs vantle with its dependencies and every extra from the package index. Both scripts
# build with the same configuration, so running one after the other recompiles nothing.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

find_python() {
  local c
  for c in python3.12 "$HOME/.pyenv/versions/"3.12*/bin/python3.12 /usr/local/bin/python3.12 \
           /usr/bin/python3.12 python3.11 "$HOME/.pyenv/versions/"3.11*/bin/python3.11 python3; do
    if "$c" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else 1)' >/dev/null 2>&1; then
      command -v "$c" 2>/dev/null || echo "$c"
      return 0
    fi
  done
  echo "vantle needs Python 3.11 or newer (3.12 preferred)" >&2
  return 1
}

say() { echo "[set-up] $*"; }

if [ ! -x .venv/bin/python ]; then
  say "creating .venv"
  "$(find_python)" -m venv .venv
fi
py=.venv/bin/python
say "installing the build tools"
"$py" -m pip install -q --upgrade pip
# The build tools live in the venv so that rebuilds reuse build/ incrementally.
"$py" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.1" cmake ninja

# $1: the extras to install with the package (comma-separated).
extras=${1:-pardiso,distributed,plot}
if [ -d build ] && ls build/cp3* >/dev/null 2>&1; then
  say "installing vantle[$extras]: only changed C++ modules recompile (seconds)"
else
  say "installing vantle[$extras]: the first time downloads NGSolve, Netgen, MKL and Dask" \
      "(about 1 GB) and compiles about 60 C++ modules (2-4 minutes on 2 cores)"
fi
mkdir -p build
log=build/install.log
# The compiler's progress lines ([n/N]) are shown as they come; the whole log is kept and shown
# when the install fails.
"$py" -m pip install -v --no-build-isolation \
  "--config-settings=cmake.define.VANTLE_WERROR=ON" ".[$extras]" >"$log" 2>&1 </dev/null &
pid=$!
tail -n +1 -f "$log" --pid=$pid 2>/dev/null \
  | grep --line-buffered -E '^\s*\[[0-9]+/[0-9]+\] (Building|Linking)' \
  | sed -u -E 's/^\s*(\[[0-9]+\/[0-9]+\]) (Building|Linking) CXX (object|shared module|static library) /[set-up] \1 \2 /' || true
if ! wait $pid; then
  tail -n 60 "$log" >&2
  echo "[set-up] the install failed; the whole log is $log" >&2
  exit 1
fi
say "vantle is installed in .venv"
