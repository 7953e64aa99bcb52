#!/usr/bin/env bash
# scripts/lane-314.sh: build, install and test varnoth on CPython 3.14 in a Debian sid chroot.
#
# Usage:
#   scripts/lane-314.sh [PYTEST_ARGS...]   build the wheel, install it, run tests/
#   scripts/lane-314.sh --run CMD [ARGS...] build and install, then run CMD in /src
#   scripts/lane-314.sh --setup             only make sure the chroot exists
# Environment:
#   PYVER=3.15      use sid's python3.15 instead of the default python3 (3.14)
#   LANE_RW=1       with --run, mount the checkout read-write (for bench output)
#   VARNOTH_CACHE   cache dir (default ~/.cache/varnoth)
# Debian sid ships CPython 3.14 and peers such as msgspec built for it, which
# PyPI does not reach on this machine; a minbase chroot keeps it off the host.
set -euo pipefail

: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"  # CI may run with a bare environment
CACHE="${VARNOTH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnoth}"
ROOT="$CACHE/sid-chroot"
MIRROR=http://deb.debian.org/debian
SRC="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PYVER="${PYVER:-}"

log() { echo "lane-314: $*" >&2; }
die() { echo "lane-314: $*" >&2; exit 1; }
export PATH="$PATH:/usr/sbin:/sbin"  # chroot and debootstrap live there
[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, chroot, mounts)"

# The stamp lists what is installed, so adding a package here makes the next
# run install it into the existing chroot instead of bootstrapping anew.
PACKAGES=(ca-certificates g++ git meson ninja-build patchelf pkgconf
          python3-build python3-dev python3-hypothesis python3-installer
          python3-matplotlib python3-mesonpy python3-msgspec python3-orjson
          python3-pytest python3-venv)
extra=()
[[ -n $PYVER ]] && extra=("python${PYVER}-dev" "python${PYVER}-venv")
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
  local apt="$CACHE/apt-trixie"
  mkdir -p "$apt/lists/partial" "$apt/archives/partial" "$apt/etc"
  printf 'Types: deb\nURIs: %s\nSuites: trixie\nComponents: main\nSigned-By: %s\n' \
    "$MIRROR" "$sys" >"$apt/etc/trixie.sources"
  local opts=(-o Dir::Etc::SourceList="$apt/etc/trixie.sources" -o Dir::Etc::SourceParts=-
              -o Dir::State::Lists="$apt/lists" -o Dir::Cache::Archives="$apt/archives"
              -o Dir::State::Status=/dev/null -o Acquire::Check-Valid-Until=false)
  apt-get "${opts[@]}" update >&2
  (cd "$tmp" && apt-get "${opts[@]}" download debian-archive-keyring >&2)
  dpkg-deb -x "$tmp"/debian-archive-keyring_*.deb "$apt/keyring"
  local kr="$apt/keyring/usr/share/keyrings/debian-archive-keyring.gpg"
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
  local need=() tool
  for tool in debootstrap curl gpgv; do command -v "$tool" >/dev/null || need+=("$tool"); done
  ((${#need[@]} == 0)) || DEBIAN_FRONTEND=noninteractive apt-get install -y "${need[@]}" >&2
  local add
  if [[ ! -f $STAMP ]]; then
    # No stamp means no finished bootstrap: start from an empty dir.
    rm -rf "$ROOT"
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
esac

ensure_chroot
PY="${PYVER:+python$PYVER}"; PY="${PY:-python3}"
in_chroot "$PY" --version >&2
[[ $mode == setup ]] && { echo "$ROOT"; exit 0; }
[[ -f $SRC/pyproject.toml ]] || die "no pyproject.toml in $SRC"

tag="$(in_chroot "$PY" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}{sys.abiflags}")')"
VENV="/opt/venv-$tag"
# One build dir and venv per interpreter: runs that overlap take turns.
exec 8>"$CACHE/.lane-$tag.lock"
flock 8
# The wheel is built inside the chroot, never in the read-only checkout:
# meson's build dir stays between runs so rebuilds are incremental.
# Per checkout as well: ninja trusts mtimes, and every checkout is /src here.
key="$(printf '%s' "$SRC" | sha256sum | cut -c1-8)"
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
