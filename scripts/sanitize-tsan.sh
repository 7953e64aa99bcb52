#!/usr/bin/env bash
# scripts/sanitize-tsan.sh: run the threaded tests against varnoth built with ThreadSanitizer.
#
# Usage: scripts/sanitize-tsan.sh [pytest args...]
#   default: every test whose name or file name has "thread" in it (pytest -k
#   matches both): all of tests/test_threads.py, and the threaded tests of the
#   other topics (named *thread*), so a test added to either is selected too.
# Left out by default: the two tests in tests/test_unpackb.py that rewrite a
# bytearray while other threads decode it. Racing on the caller's bytes is
# their point (they check that garbage never crashes), so TSan rightly reports
# it. The fork tests skip themselves under VARNOTH_SANITIZER=tsan.
# The interpreter is the free-threaded 3.13 built --with-thread-sanitizer
# (scripts/ft-python.sh --tsan); the extension is built with clang-14 like
# it. Only CPython's own suppression list (and scripts/sanitize-tsan.supp, for
# races inside 3.13 itself) is used, none for our code. The
# run fails if TSan reported anything, even when every test passed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/common.sh
source "$ROOT/scripts/common.sh"
LANE="$CACHE/tsan"
log() { echo "tsan: $*" >&2; }

"$ROOT/scripts/ensure-clang.sh"
py="$("$ROOT/scripts/ft-python.sh" --tsan | tail -n1)"
prefix="$(dirname "$(dirname "$py")")"
supp="$prefix/share/varnoth/suppressions_free_threading.txt"
[[ -f $supp ]] || { log "missing $supp (rebuild with scripts/ft-python.sh --tsan)"; exit 1; }
# No tool runs under TSan: pip and meson slowed down that much took minutes
# to make a venv and build. meson and ninja come from the plain free-threaded
# venv and build for the TSan interpreter named in a native file (meson asks
# that interpreter for its paths and suffix); pytest and hypothesis are that
# venv's pure-Python packages, found through PYTHONPATH after the TSan build
# of varnoth.
tools_py="$("$ROOT/scripts/ft-venv.sh" | tail -n1)"
tools="$(dirname "$(dirname "$tools_py")")"
tools_site="$("$tools_py" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')"
# CPython's own reports must not stop the introspection run.
tool_opts="exitcode=0 report_signal_unsafe=0 suppressions=$supp"
mkdir -p "$LANE"

exec 8>"$LANE/.build.lock"
flock 8
# Per checkout: ninja trusts mtimes, and the build dir records its source dir.
build="$LANE/build-$(printf '%s' "$ROOT" | sha256sum | cut -c1-8)"
site="$LANE/site"
log "building varnoth with -fsanitize=thread into $site"
if [[ ! -f $build/build.ninja ]]; then
  rm -rf "$build"
  printf "[binaries]\npython = '%s'\n" "$py" >"$LANE/native.ini"
  PATH="$tools/bin:$PATH" CC=clang-14 CXX=clang++-14 TSAN_OPTIONS="$tool_opts" \
    meson setup "$build" "$ROOT" --native-file "$LANE/native.ini" \
    -Dbuildtype=debugoptimized -Db_sanitize=thread -Db_lundef=false \
    -Dpython.platlibdir="$site" -Dpython.purelibdir="$site" >"$LANE/setup.log" 2>&1 ||
    { cat "$LANE/setup.log" >&2; exit 1; }
fi
rm -rf "$site"
PATH="$tools/bin:$PATH" TSAN_OPTIONS="$tool_opts" meson install -C "$build" --quiet >"$LANE/install.log" 2>&1 ||
  { cat "$LANE/install.log" >&2; exit 1; }

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# TSAN_OPTIONS takes one file: CPython's list, then our additions for 3.13.
cat "$supp" "$ROOT/scripts/sanitize-tsan.supp" >"$scratch/suppressions.txt"
cd "$scratch"
# Options only: run the default tests with them.
args=("$@")
has_path=0
for a in "${args[@]}"; do [[ -e $a || $a == */* ]] && has_path=1; done
((has_path)) || args+=("$ROOT/tests" -k "thread and not another_thread_rewrites and not rewriting_a_bytearray")
log "pytest ${args[*]}"
report="$scratch/tsan"
set +e
env PYTHONPATH="$site:$tools_site" VARNOTH_SANITIZER=tsan \
  TSAN_OPTIONS="suppressions=$scratch/suppressions.txt report_signal_unsafe=0 halt_on_error=0 second_deadlock_stack=1 log_path=$report" \
  "$py" -m pytest -p no:cacheprovider -q "${args[@]}"
rc=$?
set -e
if compgen -G "$report.*" >/dev/null; then
  cat "$report".* >&2
  n=$(cat "$report".* | grep -c '^WARNING: ThreadSanitizer' || true)
  log "$n ThreadSanitizer report(s)"
  ((rc)) || rc=1
else
  log "no ThreadSanitizer reports"
fi
exit $rc
