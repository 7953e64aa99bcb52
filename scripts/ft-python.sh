#!/usr/bin/env bash
# scripts/ft-python.sh: build (once) and print the free-threaded CPython 3.13 interpreter.
#
# Usage: scripts/ft-python.sh [--tsan]
#   --tsan   build and print a ThreadSanitizer variant (clang-14) in its own prefix.
# Everything lives in the cache dir, outside the checkout, so a fresh clone or
# CI run reuses an interpreter built earlier on the same machine. Progress goes
# to stderr; the interpreter path is the last line on stdout.
set -euo pipefail

: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"  # CI may run with a bare environment
CACHE="${VARNOTH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnoth}"
SERIES=3.13
variant=ft
case "${1:-}" in
  "") ;;
  --tsan) variant=ft-tsan ;;
  *) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
esac

PREFIX="$CACHE/python-${SERIES}t${variant#ft}"
PY="$PREFIX/bin/python${SERIES}t"
# Written only after `make install` finished, so a build cut short is redone.
STAMP="$PREFIX/.varnoth-installed"

log() { echo "ft-python: $*" >&2; }

if [[ -f "$STAMP" && -x "$PY" ]]; then
  echo "$PY"
  exit 0
fi

mkdir -p "$CACHE"
# Two make targets may ask for the interpreter at once; build it only once.
exec 9>"$CACHE/.ft-python${variant#ft}.lock"
flock 9
if [[ -f "$STAMP" && -x "$PY" ]]; then
  echo "$PY"
  exit 0
fi

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

# Build dependencies: only call apt-get when something is missing, so the
# common case needs neither root nor the network.
deps=(build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev
      libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev
      libgdbm-dev libncurses-dev)
[[ $variant == ft-tsan ]] && deps+=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${deps[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  log "installing build dependencies: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

# Source comes from Debian stable's package; a deb-src-only entry leaves the
# binary packages of this machine untouched. apt checks the signed index.
SRC_LIST=/etc/apt/sources.list.d/varnoth-trixie-src.sources
if [[ ! -f $SRC_LIST ]]; then
  log "adding $SRC_LIST"
  as_root tee "$SRC_LIST" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
# Refresh only our list; keep the other lists as they are.
update_src() {
  log "apt-get update (trixie sources)"
  as_root apt-get update -o Dir::Etc::SourceList="$SRC_LIST" \
    -o Dir::Etc::SourceParts=- -o APT::Get::List-Cleanup=0 >&2
}
apt-cache showsrc "python$SERIES" 2>/dev/null | grep -q '^Package:' || update_src

WORK="$CACHE/tmp/python${SERIES}${variant#ft}-build"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
log "apt-get source python$SERIES in $WORK"
# Only the pristine upstream tarball is used: Debian's patches change the
# install schemes (dist-packages, /usr/local) in ways a private prefix must not have.
# An old list can name a version the archive no longer has: refresh once.
apt-get source --download-only "python$SERIES" >&2 ||
  { update_src; apt-get source --download-only "python$SERIES" >&2; }
orig=$(ls python"$SERIES"_*.orig.tar.* | head -n1)
tar -xf "$orig"
srcdir=$(find . -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n1)
[[ -n $srcdir ]] || { echo "ft-python: no Python-* dir in $orig" >&2; exit 1; }
cd "$srcdir"

conf=(--prefix="$PREFIX" --disable-gil --with-ensurepip=install)
if [[ $variant == ft-tsan ]]; then
  export CC=clang-14 CXX=clang++-14
  conf+=(--with-thread-sanitizer)
  # The build runs the new interpreter; races CPython itself reports must not
  # fail the build (halt_on_error is already off, exitcode makes it non-zero).
  export TSAN_OPTIONS="exitcode=0 report_signal_unsafe=0 suppressions=$PWD/Tools/tsan/suppressions_free_threading.txt"
fi

start=$(date +%s)
log "configure ${conf[*]}"
./configure "${conf[@]}" >"$WORK/configure.log" 2>&1 || { tail -n 40 "$WORK/configure.log" >&2; exit 1; }
log "make -j$(nproc) (log: $WORK/make.log)"
make -j"$(nproc)" >"$WORK/make.log" 2>&1 || { tail -n 60 "$WORK/make.log" >&2; exit 1; }
rm -rf "$PREFIX"
log "make install into $PREFIX"
make install >"$WORK/install.log" 2>&1 || { tail -n 60 "$WORK/install.log" >&2; exit 1; }

"$PY" -c 'import sys, sysconfig; assert sysconfig.get_config_var("Py_GIL_DISABLED"), "not free-threaded"; print(sys.version)' >&2
if [[ $variant == ft-tsan ]]; then
  # CPython's own known races, for TSAN_OPTIONS=suppressions=... in later runs.
  mkdir -p "$PREFIX/share/varnoth"
  cp Tools/tsan/suppressions*.txt "$PREFIX/share/varnoth/"
fi
echo "$(basename "$orig") built in $(( $(date +%s) - start ))s on $(nproc) cores" >"$PREFIX/.varnoth-build-info"
touch "$STAMP"
cd "$CACHE"
rm -rf "$WORK"
log "done"
echo "$PY"
