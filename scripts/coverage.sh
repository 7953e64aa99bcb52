#!/usr/bin/env bash
# scripts/coverage.sh: line and branch coverage of src/ by the suite and the fuzz corpus, on the free-threaded lane.
#
# Usage: scripts/coverage.sh [PYTEST_ARGS...]   (default: -q -n 6)
# The checkout is built with gcc's --coverage at -O1 into a build dir and a
# --target site of its own under $VARNOTH_CACHE/coverage-<key>, the counters
# are zeroed, the suite runs against that site from a scratch dir, and each
# saved fuzz corpus ($VARNOTH_CACHE/fuzz/corpus/<target>, if there) is
# replayed through the fuzz targets' Python checks (plain interpreter, no
# sanitizers). gcovr, from a venv of its own, prints covered lines and
# branches per file and writes the full report (HTML with every line and
# branch, the uncovered lines as text, JSON) to the report dir printed last.
# The counters are updated atomically: the threaded tests would race on
# them and leave negative counts. -O1 rather than -O0: unoptimized frames are larger than the stack reserve
# the encoder keeps on 3.13, and the stack-depth tests would crash.
# Lines run only in a forked child that leaves with os._exit are not counted
# (the counters are written at exit()).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/common.sh
source "$ROOT/scripts/common.sh"
(($#)) || set -- -q -n 6

log() { echo "coverage: $*" >&2; }

key="$(printf '%s' "$ROOT" | sha256sum | cut -c1-8)"
work="$CACHE/coverage-$key"
build="$work/build"
site="$work/site"
report="$work/report"
mkdir -p "$work"
# One run at a time per checkout: the counters and the site are shared.
exec 8>"$work.lock"
flock 8

py="$("$ROOT/scripts/ft-venv.sh" | tail -n1)"
venv="$(dirname "$(dirname "$py")")"

gcovr_venv="$CACHE/venv-gcovr"
gcovr_want="gcovr==8.8"
if [[ "$(cat "$gcovr_venv/.varnoth-requirements" 2>/dev/null)" != "$gcovr_want" ]]; then
  log "installing $gcovr_want into $gcovr_venv"
  rm -rf "$gcovr_venv"
  python3 -m venv "$gcovr_venv" >&2
  "$gcovr_venv/bin/python" -m pip install --quiet --disable-pip-version-check "$gcovr_want" >&2
  echo "$gcovr_want" >"$gcovr_venv/.varnoth-requirements"
fi

log "building $ROOT with --coverage into $site (build dir $build)"
PATH="$venv/bin:$PATH" "$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation \
  --no-deps --upgrade --target "$site" -Cbuild-dir="$build" \
  -Csetup-args=-Db_coverage=true -Csetup-args=-Dbuildtype=debug -Csetup-args=-Doptimization=1 \
  -Csetup-args=-Dcpp_args=-fprofile-update=atomic \
  "$ROOT" >&2
find "$build" -name '*.gcda' -delete

# The tests that cross-check wire bytes with msgspec use the bench's 3.13t build when there is one.
pypath="$site"
[[ -d $ROOT/bench/.cache/site-3.13t ]] && pypath+=":$ROOT/bench/.cache/site-3.13t"

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
core="$(PYTHONPATH="$pypath" "$py" -c 'import varnoth._cvarnoth as c; print(c.__file__)')"
[[ $core == "$site"/* ]] || { log "varnoth._cvarnoth comes from $core, not $site"; exit 1; }

rc=0
log "the suite: pytest $*"
PYTHONPATH="$pypath" "$py" -m pytest -p no:cacheprovider "$ROOT/tests" "$@" || rc=$?

corpus="$CACHE/fuzz/corpus"
if [[ -d $corpus ]]; then
  log "replaying $corpus"
  PYTHONPATH="$pypath:$ROOT/fuzz" "$py" - "$corpus" <<'EOF' || rc=1
import os, sys
import fuzz_targets

corpus = sys.argv[1]
findings = 0
for target in ("unpackb", "unpacker", "roundtrip", "encoder"):
    d = os.path.join(corpus, target)
    if not os.path.isdir(d):
        continue
    check = getattr(fuzz_targets, target + "_input")
    names = sorted(os.listdir(d))
    for name in names:
        with open(os.path.join(d, name), "rb") as f:
            data = f.read()
        try:
            check(data)
        except Exception as exc:
            findings += 1
            print(f"coverage: {target} {name}: {type(exc).__name__}: {exc}"[:400], file=sys.stderr)
    print(f"coverage: {target}: {len(names)} inputs replayed", file=sys.stderr)
sys.exit(1 if findings else 0)
EOF
else
  log "no fuzz corpus at $corpus (make fuzz makes one); the suite alone"
fi

rm -rf "$report"
mkdir -p "$report"
# Branches the compiler adds for itself (unreachable ones) would only be noise;
# a line is covered when any instance of its template or inline function ran.
"$gcovr_venv/bin/gcovr" --root "$ROOT" --filter "$ROOT/src/" --object-directory "$build" \
  --exclude-unreachable-branches --merge-mode-functions=separate --merge-lines \
  --json-summary "$report/summary.json" --json "$report/coverage.json" \
  --txt "$report/uncovered.txt" --html-details "$report/index.html" >&2
"$gcovr_venv/bin/python" - "$report/summary.json" <<'EOF'
import json, sys

files = json.load(open(sys.argv[1]))["files"]
def pct(c, t):
    return f"{100 * c / t:5.1f}%" if t else "     -"
print(f"{'file':32} {'lines':>15} {'branches':>17}")
tl = tc = bl = bc = 0
for f in sorted(files, key=lambda f: f["filename"]):
    lc, lt, brc, brt = f["line_covered"], f["line_total"], f["branch_covered"], f["branch_total"]
    tc += lc; tl += lt; bc += brc; bl += brt
    print(f"{f['filename']:32} {lc:5}/{lt:<5} {pct(lc, lt)} {brc:5}/{brt:<5} {pct(brc, brt)}")
print(f"{'total':32} {tc:5}/{tl:<5} {pct(tc, tl)} {bc:5}/{bl:<5} {pct(bc, bl)}")
EOF
echo "coverage: full report in $report (index.html: every line and branch; uncovered.txt: the lines no run reached)"
exit $rc
