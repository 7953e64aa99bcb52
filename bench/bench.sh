#!/usr/bin/env bash
# bench/bench.sh: the two halves of `make bench`, one per lane.
#
#   bench/bench.sh ft PY [RUN_ARGS...]    install the peers into bench/.cache/site-<tag> (wheels; msgspec built for 3.13t), then run PY
#   bench/bench.sh 314 PY [RUN_ARGS...]   run in the 3.14 chroot lane, merge both lanes into the report
#
# PY is the free-threaded venv's python with varnoth installed (make's
# ensure_installed). Results: bench/results/lane-ft.json, lane-314.json, and
# the merged latest.md / latest.png.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
lane="$1" py="$2"
shift 2
log() { echo "bench: $*" >&2; }
mkdir -p bench/.cache bench/results
commit="$(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
if [[ -n "$(git status --porcelain -- src python 2>/dev/null)" ]]; then commit+="+dirty"; fi

case "$lane" in
ft)
  "$py" bench/peers.py --install bench/.cache/install-ft.json
  "$py" bench/run.py --commit "$commit" --install-log bench/.cache/install-ft.json \
    --out bench/results/lane-ft.json --no-report "$@"
  ;;
314)
  # The chroot cannot verify the index's certificate, so the ormsgpack wheel
  # for 3.14 is fetched here and installed there from the checkout.
  "$py" -m pip download --quiet --disable-pip-version-check --no-deps --only-binary :all: \
    --python-version 3.14 --implementation cp --abi cp314 --platform manylinux_2_17_x86_64 \
    -d bench/.cache/wheels ormsgpack >&2 || log "no ormsgpack wheel for 3.14 on the index"
  # shellcheck disable=SC2016
  if ! LANE_RW=1 scripts/lane-314.sh --run bash -euo pipefail -c '
      commit="$1"; shift
      if ! command -v valgrind >/dev/null; then
        { DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind ||
          { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq valgrind; }
        } >/dev/null 2>&1 || echo "bench: valgrind does not install in the lane" >&2
      fi
      python3 bench/peers.py --install bench/.cache/install-314.json bench/.cache/wheels
      exec python3 bench/run.py --commit "$commit" --install-log bench/.cache/install-314.json \
        --out bench/results/lane-314.json --merge bench/results/lane-ft.json "$@"
    ' bench "$commit" "$@"; then
    log "the 3.14 lane failed; reporting the free-threaded lane alone"
    "$py" bench/run.py --report-only bench/results/lane-ft.json
  fi
  ;;
*)
  echo "usage: bench/bench.sh ft|314 PY [RUN_ARGS...]" >&2
  exit 2
  ;;
esac
