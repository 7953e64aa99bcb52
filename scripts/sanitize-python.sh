#!/usr/bin/env bash
# scripts/sanitize-python.sh: build (once) and print the GIL CPython 3.13 used by the ASan lane and the fuzzers.
#
# Usage: scripts/sanitize-python.sh [--release]
# The free-threaded build refuses PYTHONMALLOC=malloc (only mimalloc is allowed
# there), so AddressSanitizer would not see the blocks our buffers get from
# PyMem_Malloc. These interpreters are the same Debian 3.13 source built with
# the GIL, where PYTHONMALLOC=malloc works. The default is --with-pydebug
# (the ASan lane): CPython's own assertions catch C-API misuse and
# sys.gettotalrefcount() is there for the leak tests. --release is the plain
# build the fuzzers embed, three times faster per input.
# They live in the cache dir like the free-threaded one; progress goes to
# stderr, the interpreter path is the last line on stdout.
set -euo pipefail

CACHE="${VARNOTH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnoth}"
SERIES=3.13
case "${1:-}" in
  "") flavour=d ;;
  --release) flavour= ;;
  *) echo "usage: $0 [--release]" >&2; exit 2 ;;
esac
PREFIX="$CACHE/python-${SERIES}${flavour}"
PY="$PREFIX/bin/python${SERIES}${flavour}"
STAMP="$PREFIX/.varnoth-installed"

log() { echo "sanitize-python: $*" >&2; }

if [[ -f "$STAMP" && -x "$PY" ]]; then
  echo "$PY"
  exit 0
fi

mkdir -p "$CACHE"
exec 9>"$CACHE/.sanitize-python${flavour}.lock"
flock 9
if [[ -f "$STAMP" && -x "$PY" ]]; then
  echo "$PY"
  exit 0
fi

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

deps=(build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev
      libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev
      libgdbm-dev libncurses-dev)
missing=()
for p in "${deps[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing build dependencies: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

# Same source as the free-threaded interpreter: scripts/ft-python.sh adds the
# deb-src entry; run it first if the entry is missing.
SRC_LIST=/etc/apt/sources.list.d/varnoth-trixie-src.sources
if [[ ! -f $SRC_LIST ]]; then
  "$(dirname "${BASH_SOURCE[0]}")/ft-python.sh" >/dev/null
fi
update_src() {
  log "apt-get update (trixie sources)"
  as_root apt-get update -o Dir::Etc::SourceList="$SRC_LIST" \
    -o Dir::Etc::SourceParts=- -o APT::Get::List-Cleanup=0 >&2
}
apt-cache showsrc "python$SERIES" 2>/dev/null | grep -q '^Package:' || update_src

WORK="$CACHE/tmp/python${SERIES}${flavour}-gil-build"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
log "apt-get source python$SERIES in $WORK"
apt-get source --download-only "python$SERIES" >&2 ||
  { update_src; apt-get source --download-only "python$SERIES" >&2; }
orig=$(ls python"$SERIES"_*.orig.tar.* | head -n1)
tar -xf "$orig"
srcdir=$(find . -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n1)
[[ -n $srcdir ]] || { echo "sanitize-python: no Python-* dir in $orig" >&2; exit 1; }
cd "$srcdir"

conf=(--prefix="$PREFIX" --with-ensurepip=install)
[[ $flavour == d ]] && conf+=(--with-pydebug)
start=$(date +%s)
log "configure ${conf[*]}"
./configure "${conf[@]}" >"$WORK/configure.log" 2>&1 || { tail -n 40 "$WORK/configure.log" >&2; exit 1; }
log "make -j$(nproc) (log: $WORK/make.log)"
make -j"$(nproc)" >"$WORK/make.log" 2>&1 || { tail -n 60 "$WORK/make.log" >&2; exit 1; }
rm -rf "$PREFIX"
log "make install into $PREFIX"
make install >"$WORK/install.log" 2>&1 || { tail -n 60 "$WORK/install.log" >&2; exit 1; }

"$PY" -c 'import sys, sysconfig; assert not sysconfig.get_config_var("Py_GIL_DISABLED"); print(sys.version)' >&2
echo "$(basename "$orig") built in $(( $(date +%s) - start ))s on $(nproc) cores" >"$PREFIX/.varnoth-build-info"
touch "$STAMP"
cd "$CACHE"
rm -rf "$WORK"
log "done"
echo "$PY"
