# Sourced by scripts/test and scripts/demo: creates .venv with Python 3.12 (or 3.11+) and
# installs vantle with its dependencies from the package index.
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

if [ ! -x .venv/bin/python ]; then
  "$(find_python)" -m venv .venv
fi
py=.venv/bin/python
"$py" -m pip install -q --upgrade pip
# The build tools live in the venv so that rebuilds reuse build/ incrementally.
"$py" -m pip install -q "scikit-build-core>=0.10" "pybind11>=3.1" cmake ninja
"$py" -m pip install -q --no-build-isolation "$@" .
