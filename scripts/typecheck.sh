#!/usr/bin/env bash
# scripts/typecheck.sh: check the stubs against real code and against the built module.
#
#   mypy --strict tests/test_typing_readme.py   the README's calls, as a user writes them
#   python -m mypy.stubtest varnoth             the stubs against the installed package
#
# Runs on the free-threaded 3.13t interpreter (scripts/ft-python.sh), in a venv of
# its own with the test extra's pins (mypy among them), and the checkout
# installed into it. PYTHON=/path/to/python uses that interpreter instead.
set -euo pipefail

: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"
CACHE="${VARNOTH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnoth}"
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
log() { echo "typecheck: $*" >&2; }

if [[ -n ${PYTHON:-} ]]; then
  base="$PYTHON"
else
  base="$("$SRC/scripts/ft-python.sh" | tail -n1)"
fi
key="$(printf '%s' "$SRC" | sha256sum | cut -c1-8)"
venv="$CACHE/venv-typecheck-$(printf '%s' "$(realpath "$(command -v "$base")")" | sha256sum | cut -c1-8)"
build="$CACHE/build-typecheck-$key"

# mypy, and pytest for the script's imports, as the test extra pins them.
mapfile -t tools < <("$base" -c 'import sys, tomllib
print(*tomllib.load(open(sys.argv[1], "rb"))["project"]["optional-dependencies"]["test"], sep="\n")' \
  "$SRC/pyproject.toml")
tools+=("meson-python==0.22.1" "meson==1.12.1" "ninja==1.13.2")

mkdir -p "$CACHE"
exec 9>"$venv.lock"
flock 9
stamp="$venv/.varnoth-requirements"
if [[ ! -x $venv/bin/python || "$(cat "$stamp" 2>/dev/null)" != "${tools[*]}" ]]; then
  log "venv $venv (${tools[*]})"
  rm -rf "$venv"
  "$base" -m venv "$venv" >&2
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "${tools[@]}" >&2
  echo "${tools[*]}" >"$stamp"
fi
export PATH="$venv/bin:$PATH"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation \
  --no-deps -Cbuild-dir="$build" "$SRC" >&2

# From a scratch dir, so that the installed package is what mypy and stubtest see.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
rc=0
log "mypy --strict tests/test_typing_readme.py"
# The cache makes a warm run take a second instead of half a minute.
"$venv/bin/python" -m mypy --strict --cache-dir "$CACHE/mypy-cache-$key" \
  "$SRC/tests/test_typing_readme.py" || rc=1
log "stubtest varnoth"
"$venv/bin/python" -m mypy.stubtest varnoth \
  --allowlist "$SRC/tests/test_typing_stubtest_allowlist.txt" || rc=1
exit $rc
