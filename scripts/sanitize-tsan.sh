#!/usr/bin/env bash
# scripts/sanitize-tsan.sh: run the threaded tests against varnoth built with ThreadSanitizer.
#
# Usage: scripts/sanitize-tsan.sh [pytest args...]   (default: every test named *thread*)
# Left out by default: the test that rewrites a bytearray while other threads
# decode it. Racing on the caller's bytes is that test's point (it checks that
# garbage never crashes), so TSan rightly reports it.
# The interpreter is the free-threaded 3.13 built --with-thread-sanitizer
# (scripts/ft-python.sh --tsan); the extension is built with clang-14 like
# it. Only CPython's own suppression list is used, none for our code. The
# run fails if TSan reported anything, even when every test passed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${VARNOTH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnoth}"
LANE="$CACHE/tsan"
log() { echo "tsan: $*" >&2; }

"$ROOT/scripts/ensure-clang.sh"
py="$("$ROOT/scripts/ft-python.sh" --tsan | tail -n1)"
prefix="$(dirname "$(dirname "$py")")"
supp="$prefix/share/varnoth/suppressions_free_threading.txt"
[[ -f $supp ]] || { log "missing $supp (rebuild with scripts/ft-python.sh --tsan)"; exit 1; }
# Tools (pip, meson) run under TSan too; CPython's own reports must not stop them.
tool_opts="exitcode=0 report_signal_unsafe=0 suppressions=$supp"
venv_py="$(TSAN_OPTIONS="$tool_opts" PYTHON="$py" "$ROOT/scripts/ft-venv.sh" | tail -n1)"
venv="$(dirname "$(dirname "$venv_py")")"
mkdir -p "$LANE"

exec 8>"$LANE/.build.lock"
flock 8
log "building varnoth with -fsanitize=thread into $LANE/site"
PATH="$venv/bin:$PATH" CC=clang-14 CXX=clang++-14 TSAN_OPTIONS="$tool_opts" \
  "$venv_py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
  --upgrade --target "$LANE/site" -Cbuild-dir="$LANE/build" \
  -Csetup-args=-Dbuildtype=debugoptimized \
  -Csetup-args=-Db_sanitize=thread -Csetup-args=-Db_lundef=false "$ROOT" >&2

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# TSAN_OPTIONS takes one file: CPython's list, then our additions for 3.13.
cat "$supp" "$ROOT/scripts/sanitize-tsan.supp" >"$scratch/suppressions.txt"
cd "$scratch"
# Options only: run the default tests with them.
args=("$@")
has_path=0
for a in "${args[@]}"; do [[ -e $a || $a == */* ]] && has_path=1; done
((has_path)) || args+=("$ROOT/tests" -k "thread and not another_thread_rewrites")
log "pytest ${args[*]}"
report="$scratch/tsan"
set +e
env PYTHONPATH="$LANE/site" VARNOTH_SANITIZER=tsan \
  TSAN_OPTIONS="suppressions=$scratch/suppressions.txt report_signal_unsafe=0 halt_on_error=0 second_deadlock_stack=1 log_path=$report" \
  "$venv_py" -m pytest -p no:cacheprovider -q "${args[@]}"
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
