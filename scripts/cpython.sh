#!/usr/bin/env bash
# scripts/cpython.sh: build (once) and print one of the CPython 3.13 interpreters the lanes use.
#
# Usage: scripts/cpython.sh ft|ft-tsan|debug
#   ft        free-threaded release build: the test lane, benchmarks, `make dev`
#   ft-tsan   free-threaded, --with-thread-sanitizer (clang-14): the TSan lane
#   debug     GIL build --with-pydebug: the ASan lane and the fuzzers. The
#             free-threaded build refuses PYTHONMALLOC=malloc (only mimalloc is
#             allowed there), so AddressSanitizer would not see the blocks our
#             buffers get from PyMem_Malloc; with the GIL it does. CPython's own
#             assertions catch C-API misuse, and sys.gettotalrefcount() is there
#             for the leak tests.
# All three come from the same source tarball (scripts/common.sh) and live in
# the cache dir, outside the checkout, so a fresh clone or CI run reuses an
# interpreter built earlier on the same machine. Progress goes to stderr; the
# interpreter path is the last line on stdout. VARNOTH_JOBS sets make's -j
# (default: the number of cores).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=scripts/common.sh
source "$HERE/common.sh"
SERIES=3.13
variant="${1:-}"
case "$variant" in
  ft) PREFIX="$CACHE/python-${SERIES}t" PY="$PREFIX/bin/python${SERIES}t" ;;
  ft-tsan) PREFIX="$CACHE/python-${SERIES}t-tsan" PY="$PREFIX/bin/python${SERIES}t" ;;
  debug) PREFIX="$CACHE/python-${SERIES}d" PY="$PREFIX/bin/python${SERIES}d" ;;
  *) echo "usage: $0 ft|ft-tsan|debug" >&2; exit 2 ;;
esac
# Written only after `make install` finished, so a build cut short is redone.
STAMP="$PREFIX/.varnoth-installed"

log() { echo "cpython $variant: $*" >&2; }

if [[ -f "$STAMP" && -x "$PY" ]]; then
  echo "$PY"
  exit 0
fi

mkdir -p "$CACHE"
# Two make targets may ask for the interpreter at once; build it only once.
exec 9>"$CACHE/.python-$variant.lock"
flock 9
if [[ -f "$STAMP" && -x "$PY" ]]; then
  echo "$PY"
  exit 0
fi

# Build dependencies: apt-get runs only when something is missing, so the
# common case needs neither root nor the network.
deps=(build-essential pkg-config xz-utils libssl-dev zlib1g-dev libffi-dev
      libbz2-dev liblzma-dev libsqlite3-dev libreadline-dev uuid-dev
      libgdbm-dev libncurses-dev)
[[ $variant == ft-tsan ]] && deps+=(clang-14 libclang-rt-14-dev)
ensure_host_packages "${deps[@]}"
orig="$(cpython_tarball "$SERIES")"

WORK="$CACHE/tmp/python-$variant-build"
rm -rf "$WORK"
mkdir -p "$WORK"
cd "$WORK"
tar -xf "$orig"
srcdir=$(find . -mindepth 1 -maxdepth 1 -type d -name 'Python-*' | head -n1)
[[ -n $srcdir ]] || { log "no Python-* dir in $orig"; exit 1; }
cd "$srcdir"

# Neither PGO nor LTO (the default), and no test modules: nothing here runs
# CPython's own tests. No pip in the base either: every venv gets its own from
# the stdlib's bundled wheel.
conf=(--prefix="$PREFIX" --disable-test-modules --without-ensurepip)
case $variant in
  ft) conf+=(--disable-gil) ;;
  ft-tsan)
    export CC=clang-14 CXX=clang++-14
    conf+=(--disable-gil --with-thread-sanitizer)
    # The build runs the new interpreter; races CPython itself reports must not
    # fail the build (halt_on_error is already off, exitcode makes it non-zero).
    export TSAN_OPTIONS="exitcode=0 report_signal_unsafe=0 suppressions=$PWD/Tools/tsan/suppressions_free_threading.txt"
    ;;
  debug) conf+=(--with-pydebug) ;;
esac

jobs="${VARNOTH_JOBS:-$(nproc)}"
start=$(date +%s)
log "configure ${conf[*]}"
./configure "${conf[@]}" >"$WORK/configure.log" 2>&1 || { tail -n 40 "$WORK/configure.log" >&2; exit 1; }
log "make -j$jobs (log: $WORK/make.log)"
make -j"$jobs" >"$WORK/make.log" 2>&1 || { tail -n 60 "$WORK/make.log" >&2; exit 1; }
rm -rf "$PREFIX"
log "make install into $PREFIX"
# PYTHON_FOR_BUILD=true skips the only work install does with the new
# interpreter: byte-compiling the stdlib three times over, which took minutes
# under TSan. Imports write the .pyc files they need into the prefix instead.
make install PYTHON_FOR_BUILD=true >"$WORK/install.log" 2>&1 || { tail -n 60 "$WORK/install.log" >&2; exit 1; }

want_ft=1
[[ $variant == debug ]] && want_ft=0
"$PY" -c 'import sys, sysconfig
assert bool(sysconfig.get_config_var("Py_GIL_DISABLED")) == bool(int(sys.argv[1])), "wrong GIL mode"
print(sys.version)' "$want_ft" >&2
if [[ $variant == ft-tsan ]]; then
  # CPython's own known races, for TSAN_OPTIONS=suppressions=... in later runs.
  mkdir -p "$PREFIX/share/varnoth"
  cp Tools/tsan/suppressions*.txt "$PREFIX/share/varnoth/"
fi
echo "$(basename "$orig") $variant built in $(( $(date +%s) - start ))s with -j$jobs on $(nproc) cores" >"$PREFIX/.varnoth-build-info"
touch "$STAMP"
cd "$CACHE"
rm -rf "$WORK"
log "done in $(( $(date +%s) - start ))s"
echo "$PY"
