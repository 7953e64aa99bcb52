#!/usr/bin/env bash
# scripts/sanitize-asan.sh: run the test suite on the debug GIL 3.13 against varnoth built with AddressSanitizer and UBSan.
#
# Usage: scripts/sanitize-asan.sh [pytest args...]   (default: the whole tests/ dir)
# The interpreter is the debug 3.13 of scripts/sanitize-python.sh: the
# free-threaded build does not accept PYTHONMALLOC=malloc, and without it
# ASan cannot see the blocks our buffers take from PyMem_Malloc. The
# extension is built with gcc 12 like the interpreter, so the gcc ASan
# runtime is preloaded. Any sanitizer report aborts the run (non-zero exit).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/common.sh
source "$ROOT/scripts/common.sh"
LANE="$CACHE/asan"
log() { echo "asan: $*" >&2; }

py="$("$ROOT/scripts/sanitize-python.sh" | tail -n1)"
venv_py="$(PYTHON="$py" "$ROOT/scripts/ft-venv.sh" | tail -n1)"
venv="$(dirname "$(dirname "$venv_py")")"
mkdir -p "$LANE"

exec 8>"$LANE/.build.lock"
flock 8
log "building varnoth with -fsanitize=address,undefined into $LANE/site"
# Installed into a directory of its own, not the venv: the venv may also
# serve a plain build of the same interpreter.
PATH="$venv/bin:$PATH" CC=gcc CXX=g++ \
  "$venv_py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
  --upgrade --target "$LANE/site" -Cbuild-dir="$LANE/build" \
  -Csetup-args=-Dbuildtype=debugoptimized \
  -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
  -Csetup-args=-Dcpp_args=-fno-omit-frame-pointer "$ROOT" >&2

libasan="$(g++ -print-file-name=libasan.so)"
[[ -f $libasan ]] || { log "no libasan.so for g++ (apt-get install libasan8)"; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
# Options only: run the default tests with them.
# shellcheck disable=SC2207 # a word list
args=($(pytest_workers) "$@")
has_path=0
for a in "${args[@]}"; do [[ -e $a || $a == */* ]] && has_path=1; done
((has_path)) || args+=("$ROOT/tests")
log "pytest ${args[*]}"
env LD_PRELOAD="$libasan" PYTHONMALLOC=malloc PYTHONPATH="$LANE/site" \
  ASAN_OPTIONS="$ASAN_LANE_OPTIONS" UBSAN_OPTIONS="$UBSAN_LANE_OPTIONS" \
  VARNOTH_SANITIZER=asan \
  "$venv_py" -m pytest -p no:cacheprovider -q "${args[@]}"
