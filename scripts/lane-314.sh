#!/usr/bin/env bash
# scripts/lane-314.sh: build, install and test varnoth on CPython 3.14 in a Debian sid chroot.
#
# Usage:
#   scripts/lane-314.sh [PYTEST_ARGS...]   build the wheel, install it, run tests/
#   scripts/lane-314.sh --run CMD [ARGS...] build and install, then run CMD in /src
#   scripts/lane-314.sh --asan [PYTEST_ARGS...]
#                                           the suite on sid's debug build (python3.14d)
#                                           against varnoth built with ASan+UBSan
#   scripts/lane-314.sh --ft-compile        compile the core as for a free-threaded 3.14
#                                           (3.14's headers with Py_GIL_DISABLED), warnings
#                                           as errors; nothing is loaded or run
#   scripts/lane-314.sh --setup             only make sure the chroot exists
#   scripts/lane-314.sh --exec CMD [ARGS...] run CMD in the chroot, building nothing
#                                           (scripts/wheel.sh builds and tests its wheels so)
# Environment:
#   PYVER=3.15      use sid's python3.15 instead of the default python3 (3.14)
#   LANE_RW=1       with --run, mount the checkout read-write (for bench output)
#   VARNOTH_CACHE   cache dir (default ~/.cache/varnoth)
#   VARNOTH_DEBIAN_MIRROR  Debian mirror (default: the machine's first apt deb source)
# Debian sid ships CPython 3.14 and peers such as msgspec built for it, which
# PyPI does not reach on this machine; a minbase chroot keeps it off the host.
# Needs root; on the host it changes nothing outside the cache dir (the
# mounts live in a private namespace) except installing debootstrap, curl
# and gpgv when they are missing.
set -euo pipefail

SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=scripts/common.sh
source "$SRC/scripts/common.sh"
ROOT="$CACHE/sid-chroot"
PYVER="${PYVER:-}"

log() { echo "lane-314: $*" >&2; }
die() { echo "lane-314: $*" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin"  # chroot and debootstrap live there
[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, chroot, mounts)"

# The stamp lists what is installed, so adding a package here makes the next
# run install it into the existing chroot instead of bootstrapping anew.
# python3-dbg is the debug interpreter of the ASan lane (a GIL build, so
# PYTHONMALLOC=malloc works); g++ brings its own libasan.
PACKAGES=(ca-certificates g++ git meson ninja-build patchelf pkgconf
          python3-build python3-dbg python3-dev python3-hypothesis python3-installer
          python3-matplotlib python3-mesonpy python3-msgspec python3-orjson
          python3-pytest python3-pytest-xdist python3-venv)
extra=()
[[ -n $PYVER ]] && extra=("python${PYVER}-dev" "python${PYVER}-venv" "python${PYVER}-dbg")
STAMP="$ROOT/.varnoth-bootstrapped"
want=("${PACKAGES[@]}" "${extra[@]}")

# bookworm's keyring may predate the key sid is signed with. Then take the
# keyring package from trixie, whose index the host keyring can verify, and use
# that: the chain of signatures stays intact.
pick_keyring() {
  local sys=/usr/share/keyrings/debian-archive-keyring.gpg
  local tmp; tmp=$(mktemp -d)
  if curl -fsS -o "$tmp/InRelease" "$MIRROR/dists/sid/InRelease" &&
     gpgv --keyring "$sys" "$tmp/InRelease" >/dev/null 2>&1; then
    rm -rf "$tmp"; echo "$sys"; return
  fi
  log "host keyring cannot verify sid; fetching trixie's debian-archive-keyring"
  private_apt trixie "Types: deb
URIs: $MIRROR
Suites: trixie
Components: main
Signed-By: $sys"
  apt-get "${APT_OPTS[@]}" update >&2
  (cd "$tmp" && apt-get "${APT_OPTS[@]}" download debian-archive-keyring >&2)
  local kr_dir="$CACHE/apt-trixie/keyring"
  rm -rf "$kr_dir"
  dpkg-deb -x "$tmp"/debian-archive-keyring_*.deb "$kr_dir"
  local kr="$kr_dir/usr/share/keyrings/debian-archive-keyring.gpg"
  gpgv --keyring "$kr" "$tmp/InRelease" >/dev/null 2>&1 || die "no keyring verifies sid's InRelease"
  rm -rf "$tmp"; echo "$kr"
}

# Run a command inside the chroot in a private mount namespace, so nothing
# stays mounted on the host whatever happens to the command.
in_chroot() {
  local ro=ro
  [[ ${LANE_RW:-} == 1 ]] && ro=rw
  unshare --mount --fork env ROOT="$ROOT" SRC="$SRC" RO="$ro" bash -euo pipefail -c '
    mount --make-rprivate /
    mount -t proc proc "$ROOT/proc"
    mount --rbind /dev "$ROOT/dev"
    mkdir -p "$ROOT/src"
    if [[ -d $SRC ]]; then
      mount --bind "$SRC" "$ROOT/src"
      mount -o remount,bind,$RO "$ROOT/src"
    fi
    cp -L /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    exec chroot "$ROOT" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
      PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@"
  ' lane "$@"
}

# Packages the stamp does not list yet (the stamp lists all ever installed).
missing_packages() {
  local have=""
  [[ -f $STAMP ]] && have="$(cat "$STAMP")"
  comm -23 <(printf '%s\n' "${want[@]}" | sort -u) <(printf '%s\n' "$have" | sed '/^$/d' | sort -u)
}

ensure_chroot() {
  [[ -f $STAMP && -z "$(missing_packages)" ]] && return
  mkdir -p "$CACHE"
  exec 9>"$CACHE/.sid-chroot.lock"
  flock 9
  [[ -f $STAMP && -z "$(missing_packages)" ]] && return
  ensure_host_packages debootstrap curl gpgv
  local add
  if [[ ! -f $STAMP ]]; then
    # No stamp means no finished bootstrap: start from an empty dir.
    rm -rf "$ROOT"
    MIRROR=$(debian_mirror)
    local keyring; keyring=$(pick_keyring)
    log "debootstrap sid into $ROOT (keyring $keyring)"
    local t0; t0=$(date +%s)
    debootstrap --variant=minbase --keyring="$keyring" \
      --include="$(IFS=,; echo "${want[*]}")" sid "$ROOT" "$MIRROR" >&2 \
      || { tail -n 30 "$ROOT/debootstrap/debootstrap.log" >&2 2>/dev/null; die "debootstrap failed"; }
    log "debootstrap took $(( $(date +%s) - t0 ))s"
    # The archive this machine reaches can be a snapshot older than the
    # Release file's Valid-Until; signatures are still checked.
    echo 'Acquire::Check-Valid-Until "false";' >"$ROOT/etc/apt/apt.conf.d/99varnoth"
    echo 'APT::Install-Recommends "false";' >>"$ROOT/etc/apt/apt.conf.d/99varnoth"
    add="$(printf '%s\n' "${want[@]}")"
  else
    add="$(missing_packages)"
    log "installing into the existing chroot: $(echo $add)"
    in_chroot apt-get update >&2
    # shellcheck disable=SC2086
    in_chroot env DEBIAN_FRONTEND=noninteractive apt-get install -y $add >&2
  fi
  in_chroot dpkg-query -W -f='${Package} ${Version}\n' >"$CACHE/sid-chroot-packages.txt"
  { [[ -f $STAMP ]] && cat "$STAMP"; printf '%s\n' "$add"; } | sed '/^$/d' | sort -u >"$STAMP.new"
  mv "$STAMP.new" "$STAMP"
  log "package versions: $CACHE/sid-chroot-packages.txt"
}

mode=test
case "${1:-}" in
  --setup) mode=setup; shift ;;
  --run) mode=run; shift; (($#)) || die "--run needs a command" ;;
  --exec) mode=exec; shift; (($#)) || die "--exec needs a command" ;;
  --asan) mode=asan; shift ;;
  --ft-compile) mode=ft-compile; shift ;;
esac

ensure_chroot
PY="${PYVER:+python$PYVER}"; PY="${PY:-python3}"
in_chroot "$PY" --version >&2
[[ $mode == setup ]] && { echo "$ROOT"; exit 0; }
[[ $mode == exec ]] && { in_chroot "$@"; exit; }
[[ -f $SRC/pyproject.toml ]] || die "no pyproject.toml in $SRC"

tag="$(in_chroot "$PY" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}{sys.abiflags}")')"
key="$(printf '%s' "$SRC" | sha256sum | cut -c1-8)"

if [[ $mode == ft-compile ]]; then
  # There is no free-threaded 3.14 here, and the code written for one would
  # otherwise never meet a compiler. Its headers are these ones with
  # Py_GIL_DISABLED defined (the object layout, the critical sections and
  # the reference counting follow that macro), so this compiles every
  # free-threaded line against 3.14's declarations.
  exec 8>"$CACHE/.lane-${tag}t-compile.lock"
  flock 8
  in_chroot env BUILD="/tmp/varnoth-build-${tag}t-compile-$key" bash -euo pipefail -c '
    if [[ ! -f $BUILD/build.ninja ]]; then
      rm -rf "$BUILD" # a setup cut short
      meson setup "$BUILD" /src -Dbuildtype=release -Dcpp_args=-DPy_GIL_DISABLED=1 --werror >&2
    fi
    ninja -C "$BUILD" >&2
  '
  log "compiled for a free-threaded ${tag}: no warnings"
  exit
fi
if [[ $mode == asan ]]; then
  # Debian's debug build of the same version; like the GIL 3.13 of the other
  # ASan lane it accepts PYTHONMALLOC=malloc, so ASan sees every block. The
  # extension goes into a directory of its own, not a venv's site-packages:
  # the venv serves only to give pip a home.
  exec 8>"$CACHE/.lane-${tag}d-asan.lock"
  flock 8
  log "building varnoth with -fsanitize=address,undefined for python${tag}d"
  in_chroot env PYD="python${tag}d" TAG="${tag}d-$key" bash -euo pipefail -c '
    venv=/opt/venv-${PYD#python}
    [[ -x $venv/bin/python ]] || "$PYD" -m venv --system-site-packages "$venv"
    cd /tmp
    "$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
      --upgrade --target "/opt/asan-site-$TAG" -Cbuild-dir="/tmp/varnoth-build-asan-$TAG" \
      -Csetup-args=-Dbuildtype=debugoptimized \
      -Csetup-args=-Db_sanitize=address,undefined -Csetup-args=-Db_lundef=false \
      -Csetup-args=-Dcpp_args=-fno-omit-frame-pointer /src >&2
  '
  # The same sanitizer options as the 3.13 ASan lane (scripts/common.sh).
  # shellcheck disable=SC2207 # a word list
  args=($(pytest_workers) "$@")
  has_path=0
  for a in "${args[@]}"; do [[ $a == */* ]] && has_path=1; done
  ((has_path)) || args+=(/src/tests)
  in_chroot env PYD="python${tag}d" TAG="${tag}d-$key" \
    ASAN_OPTIONS="$ASAN_LANE_OPTIONS" UBSAN_OPTIONS="$UBSAN_LANE_OPTIONS" bash -euo pipefail -c '
    libasan="$(g++ -print-file-name=libasan.so)"
    [[ -f $libasan ]] || { echo "lane-314: no libasan.so for g++ in the chroot" >&2; exit 1; }
    d="$(mktemp -d)"; trap "rm -rf \"\$d\"" EXIT; cd "$d"
    env LD_PRELOAD="$libasan" PYTHONMALLOC=malloc PYTHONPATH="/opt/asan-site-$TAG" VARNOTH_SANITIZER=asan \
      "/opt/venv-${PYD#python}/bin/python" -m pytest -p no:cacheprovider -q "$@"
  ' asan "${args[@]}"
  exit
fi
VENV="/opt/venv-$tag"
# One build dir and venv per interpreter: runs that overlap take turns.
exec 8>"$CACHE/.lane-$tag.lock"
flock 8
# The wheel is built inside the chroot, never in the read-only checkout:
# meson's build dir stays between runs so rebuilds are incremental.
# Per checkout as well: ninja trusts mtimes, and every checkout is /src here.
in_chroot env VENV="$VENV" PY="$PY" TAG="$tag-$key" bash -euo pipefail -c '
  if [[ ! -x $VENV/bin/python ]]; then
    "$PY" -m venv --system-site-packages "$VENV"
  fi
  dist=/tmp/varnoth-dist-$TAG
  rm -rf "$dist"
  cd /tmp
  # Debian ships ninja as a program, not as the "ninja" distribution that
  # pyproject.toml asks for, so build cannot see it; meson finds it on PATH.
  "$VENV/bin/python" -m build --wheel --no-isolation --skip-dependency-check \
    -Cbuild-dir=/tmp/varnoth-build-$TAG --outdir "$dist" /src >&2
  # installer refuses to overwrite, so drop the previous install first.
  "$VENV/bin/python" - <<"PYEOF"
import importlib.metadata as md, pathlib
try:
    dist = md.distribution("varnoth")
except md.PackageNotFoundError:
    dist = None
# Read RECORD once: it is among the files removed.
paths = [pathlib.Path(dist.locate_file(f)) for f in (dist.files or [])] if dist else []
for p in paths:
    if p.is_file() or p.is_symlink():
        p.unlink()
for d in sorted({p.parent for p in paths}, key=lambda d: -len(d.parts)):
    try:
        d.rmdir()
    except OSError:
        pass
PYEOF
  "$VENV/bin/python" -m installer "$dist"/*.whl >&2
'
if [[ $mode == run ]]; then
  in_chroot env PATH="$VENV/bin:/usr/bin:/bin" bash -c 'cd /src && exec "$@"' run "$@"
else
  # A scratch cwd keeps the checkout off sys.path, so the installed package is
  # what gets imported; pytest's cache would try to write into /src.
  in_chroot env PATH="$VENV/bin:/usr/bin:/bin" bash -c \
    'd="$(mktemp -d)"; trap "rm -rf \"\$d\"" EXIT; cd "$d" && python -m pytest -p no:cacheprovider /src/tests "$@"' test "$@"
fi
