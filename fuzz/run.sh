#!/usr/bin/env bash
# fuzz/run.sh: build the libFuzzer targets (ASan+UBSan, clang-14) and run them for a bounded time.
#
# Usage: fuzz/run.sh [--time SECONDS | --budget SECONDS] [--workers N] [--jobs N] [--build-only] [TARGET...]
#        fuzz/run.sh --replay FILE TARGET     run one saved input through TARGET
#   TARGET      unpackb, unpacker, roundtrip, encoder (default: all four, one after the other)
#   --time      seconds each job runs (default 60)
#   --budget    seconds for all the targets together, shared evenly (at least
#               30 each): CI's form, so that another target costs no wall time
#   --workers   jobs run at once (default: the number of cores)
#   --jobs      jobs per target (default: --workers); total time is jobs/workers * time
# The targets embed the debug GIL 3.13 of scripts/sanitize-python.sh, the ASan
# lane's (plain malloc, so ASan sees every block, and CPython's assertions
# check our use of the C API), and import varnoth built with
# -fsanitize=fuzzer-no-link,address,undefined. Corpora, logs and crashers live
# under $VARNOTH_CACHE/fuzz; the seeds are remade from the tests each run.
# Exit status is non-zero if any job found a crash, a sanitizer report or a
# failed check; the executed-input counts are printed per target.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CACHE="${VARNOTH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnoth}"
FUZZ="$CACHE/fuzz"
ALL_TARGETS=(unpackb unpacker roundtrip encoder)

seconds=60
budget=
workers=$(nproc)
jobs=
build_only=0
replay=
targets=()
while (($#)); do
  case "$1" in
    --time) seconds=$2; shift 2 ;;
    --budget) budget=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --replay) replay=$2; shift 2 ;;
    -*) echo "usage: $0 [--time S | --budget S] [--workers N] [--jobs N] [--build-only] [${ALL_TARGETS[*]}]" >&2; exit 2 ;;
    *) [[ " ${ALL_TARGETS[*]} " == *" $1 "* ]] || { echo "fuzz: no target $1 (${ALL_TARGETS[*]})" >&2; exit 2; }
       targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=("${ALL_TARGETS[@]}")
if [[ -n $budget ]]; then
  seconds=$(( budget / ${#targets[@]} ))
  ((seconds >= 30)) || seconds=30
fi
jobs=${jobs:-$workers}

log() { echo "fuzz: $*" >&2; }

"$ROOT/scripts/ensure-clang.sh"

py="$("$ROOT/scripts/sanitize-python.sh" | tail -n1)"
venv_py="$(PYTHON="$py" "$ROOT/scripts/ft-venv.sh" | tail -n1)"
venv="$(dirname "$(dirname "$venv_py")")"
mkdir -p "$FUZZ"/{bin,logs,artifacts,corpus,seeds}

# One run at a time per cache: the site, build, corpus and log dirs are shared
# by every checkout, so a second run waits for the first to finish.
exec 8>"$FUZZ/.run.lock"
if ! flock -n 8; then
  log "another fuzz run uses $FUZZ; waiting for it"
  flock 8
fi
log "building varnoth with -fsanitize=fuzzer-no-link,address,undefined into $FUZZ/site"
san="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
PATH="$venv/bin:$PATH" CC=clang-14 CXX=clang++-14 \
  "$venv_py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
  --upgrade --target "$FUZZ/site" -Cbuild-dir="$FUZZ/build-$(basename "$py")" \
  -Csetup-args=-Dbuildtype=debugoptimized \
  -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
  "-Csetup-args=-Dcpp_args=$san" "-Csetup-args=-Dcpp_link_args=$san" "$ROOT" >&2

includes="$("$py-config" --includes)"
ldflags="$("$py-config" --embed --ldflags)"
for t in "${targets[@]}"; do
  bin="$FUZZ/bin/fuzz_$t"
  if [[ ! -x $bin || $ROOT/fuzz/harness.cpp -nt $bin || $py -nt $bin ]]; then
    log "linking $bin"
    # shellcheck disable=SC2086 # the config flags are word lists
    clang++-14 -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer,address,undefined \
      -DVARNOTH_FUZZ_TARGET="${t}_input" $includes "$ROOT/fuzz/harness.cpp" -o "$bin.tmp" \
      $ldflags -lpthread -Xlinker -export-dynamic
    mv "$bin.tmp" "$bin"
  fi
done

# The seeds are written by the plain free-threaded build (the sanitized one
# loads only inside the harness).
plain_py="$(make -s -C "$ROOT" --no-print-directory print-python | tail -n1)"
rm -rf "$FUZZ/seeds"
"$plain_py" "$ROOT/fuzz/make_corpus.py" "$FUZZ/seeds" "$ROOT/tests"
((build_only)) && exit 0

export PYTHONPATH="$FUZZ/site:$ROOT/fuzz"
# Leak detection stays with tests/test_leaks.py (reference counts): LSan
# cannot tell the interpreter's caches from a lost block.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=64:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

if [[ -n $replay ]]; then
  ((${#targets[@]} == 1)) || { log "--replay needs exactly one target"; exit 2; }
  exec "$FUZZ/bin/fuzz_${targets[0]}" "$replay"
fi

CORPUS_MERGE_AT=3000 # files

rc=0
for t in "${targets[@]}"; do
  logs="$FUZZ/logs/$t"
  rm -rf "$logs"
  mkdir -p "$logs" "$FUZZ/corpus/$t" "$FUZZ/artifacts/$t"
  log "$t: $jobs jobs of ${seconds}s, $workers at once (logs: $logs)"
  start=$(date +%s)
  # libFuzzer writes fuzz-<job>.log into the current directory.
  (cd "$logs" && "$FUZZ/bin/fuzz_$t" -jobs="$jobs" -workers="$workers" \
    -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$FUZZ/artifacts/$t/" \
    "$FUZZ/corpus/$t" "$FUZZ/seeds" >"$logs/main.log" 2>&1) || true
  execs=$(cat "$logs"/fuzz-*.log 2>/dev/null | sed -n 's/^stat::number_of_executed_units: *//p' | awk '{s += $1} END {print s + 0}')
  finished=$(grep -l '^stat::number_of_executed_units' "$logs"/fuzz-*.log 2>/dev/null | wc -l)
  bad=$(grep -lE 'ERROR: (libFuzzer|AddressSanitizer|LeakSanitizer)|runtime error:|fuzz harness:|==[0-9]+==ERROR' \
    "$logs"/fuzz-*.log 2>/dev/null || true)
  echo "fuzz: $t: $execs inputs in $(( $(date +%s) - start ))s, $finished/$jobs jobs finished, corpus $(ls "$FUZZ/corpus/$t" | wc -l) files"
  echo "$(date -u +%FT%TZ) $t $execs" >>"$FUZZ/execs.txt"
  if [[ -n $bad || $finished -lt $jobs ]]; then
    rc=1
    for f in $bad; do
      log "$t: finding in $f:"
      grep -m1 -A40 -E 'ERROR: |runtime error:|fuzz harness:' "$f" >&2 || true
    done
    ((finished < jobs)) && log "$t: only $finished of $jobs jobs reached their time limit"
    ls "$FUZZ/artifacts/$t" >&2
  elif (($(ls "$FUZZ/corpus/$t" | wc -l) > CORPUS_MERGE_AT)); then
    # Every job replays the whole corpus before it fuzzes, so a corpus that
    # only grows makes each later run start slower: past a size, keep the
    # inputs that add coverage (libFuzzer's merge), or the old corpus if that fails.
    merged="$FUZZ/corpus/$t.merged"
    rm -rf "$merged"
    mkdir -p "$merged"
    if (cd "$logs" && "$FUZZ/bin/fuzz_$t" -merge=1 -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
          "$merged" "$FUZZ/corpus/$t" >"$logs/merge.log" 2>&1) && [[ -n "$(ls "$merged")" ]]; then
      rm -rf "$FUZZ/corpus/$t"
      mv "$merged" "$FUZZ/corpus/$t"
      echo "fuzz: $t: corpus merged to $(ls "$FUZZ/corpus/$t" | wc -l) files"
    else
      rm -rf "$merged"
      log "$t: corpus merge failed (see $logs/merge.log); the corpus is kept as it was"
    fi
  fi
done
exit $rc
