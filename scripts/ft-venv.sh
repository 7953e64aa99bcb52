#!/usr/bin/env bash
# scripts/ft-venv.sh: make (once) a venv with the test and build tools, print its python.
#
# By default the venv sits on the free-threaded 3.13 interpreter from
# scripts/ft-python.sh; PYTHON=/path/to/python makes it on that one instead.
# Tools come from PyPI through pip, so their versions do not depend on the host
# distribution. Progress goes to stderr; the venv's python is the last stdout line.
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/common.sh
source "$HERE/common.sh"

# Pinned so every machine tests with the same tools; changing the list changes
# the stamp, so the next run reinstalls.
REQUIREMENTS=(
  "${TEST_REQUIREMENTS[@]}"
  "meson-python==0.22.1"
  "meson==1.12.1"
  "ninja==1.13.2"
)

log() { echo "ft-venv: $*" >&2; }

if [[ -n ${PYTHON:-} ]]; then
  command -v "$PYTHON" >/dev/null || { log "PYTHON=$PYTHON not found"; exit 1; }
  # Ask the interpreter itself: PYTHON may be a wrapper or a shim.
  read -r base ver < <("$PYTHON" -c 'import os, sys, sysconfig
print(os.path.realpath(sys.executable), "%d.%d%s" % (*sys.version_info[:2], sysconfig.get_config_var("ABIFLAGS") or ""))')
  # Keyed on path and version: two interpreters never share a venv.
  VENV="$CACHE/venv-$ver-$(printf '%s' "$base" | sha256sum | cut -c1-10)"
else
  base="$("$HERE/ft-python.sh" | tail -n1)"
  VENV="$CACHE/venv-ft"
fi

STAMP="$VENV/.varnoth-requirements"
want="$(printf '%s\n' "$base" "${REQUIREMENTS[@]}")"
if [[ -f $STAMP && "$(cat "$STAMP")" == "$want" && -x $VENV/bin/python ]]; then
  echo "$VENV/bin/python"
  exit 0
fi

mkdir -p "$CACHE"
exec 9>"$VENV.lock"
flock 9
if [[ -f $STAMP && "$(cat "$STAMP")" == "$want" && -x $VENV/bin/python ]]; then
  echo "$VENV/bin/python"
  exit 0
fi

# A venv made on another interpreter cannot be repaired in place.
if [[ -x $VENV/bin/python ]] && [[ "$(head -n1 "$STAMP" 2>/dev/null)" != "$base" ]]; then
  rm -rf "$VENV"
fi
log "venv $VENV on $base"
"$base" -m venv "$VENV" >&2
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --upgrade pip >&2
# Wheels only: a source build here would hide a missing wheel behind minutes of compiling.
"$VENV/bin/python" -m pip install --quiet --disable-pip-version-check --only-binary=:all: \
  "${REQUIREMENTS[@]}" >&2
printf '%s\n' "$want" >"$STAMP"
echo "$VENV/bin/python"
