# scripts/common.sh: helpers the lane scripts source (cache dir, root, apt without touching the host).
# shellcheck shell=bash

: "${HOME:=$(getent passwd "$(id -u)" | cut -d: -f6)}"  # CI may run with a bare environment
CACHE="${VARNOTH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/varnoth}"

# The test tools every lane on the host installs from PyPI (the chroot's lanes
# use Debian's): pinned, so every machine tests with the same ones. hypothesis
# stays at the last release that ships a pure wheel: later ones need a Rust
# build for 3.13t.
TEST_REQUIREMENTS=("pytest==9.2.0" "pytest-xdist==3.8.0" "execnet==2.1.2" "hypothesis==6.155.7")

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }

# Installs the host packages in "$@" that are missing; nothing (no root, no
# network) when all are there.
ensure_host_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "varnoth: installing host packages: ${missing[*]}" >&2
  # Lanes that run side by side may install at once: wait for dpkg's lock.
  local apt=(apt-get -o DPkg::Lock::Timeout=900)
  # A stale package list is the usual reason for a failed install: refresh once.
  as_root env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2 ||
    { as_root "${apt[@]}" update >&2 &&
      as_root env DEBIAN_FRONTEND=noninteractive "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >&2; }
}

# The Debian mirror: VARNOTH_DEBIAN_MIRROR, else the URI of the first deb
# source in the machine's own apt configuration, read in apt's order (the
# one-line main list, then the parts dir by name; deb822 .sources and
# one-line .list files alike). A machine behind a local mirror or proxy thus
# works unchanged.
debian_mirror() {
  if [[ -n ${VARNOTH_DEBIAN_MIRROR:-} ]]; then
    echo "${VARNOTH_DEBIAN_MIRROR%/}"
    return
  fi
  local main parts
  eval "$(apt-config shell main Dir::Etc::sourcelist/f parts Dir::Etc::sourceparts/d)"
  local files=() f
  [[ -f $main ]] && files+=("$main")
  for f in "$parts"/*; do
    [[ -f $f && ($f == *.list || $f == *.sources) ]] && files+=("$f")
  done
  local uri=""
  for f in "${files[@]}"; do
    if [[ $f == *.sources ]]; then
      # deb822: the first URI of the first enabled stanza whose Types has deb.
      uri=$(awk '
        function flush() { if (types ~ /(^| )deb( |$)/ && enabled != "no" && uri != "") { print uri; found = 1; exit } }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); types = ""; uri = ""; enabled = ""; next }
        tolower($1) == "types:" { $1 = ""; types = $0 " " }
        tolower($1) == "uris:" { uri = $2 }
        tolower($1) == "enabled:" { enabled = tolower($2) }
        END { if (!found) flush() }' "$f")
    else
      # One-line form: deb [options] URI suite components
      uri=$(awk '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ } print $i; exit }' "$f")
    fi
    [[ -n $uri ]] && break
  done
  [[ -n $uri ]] || { echo "varnoth: no deb source in the machine's apt configuration; set VARNOTH_DEBIAN_MIRROR" >&2; return 1; }
  echo "${uri%/}"
}

# apt-get with a private state, lists and sources dir under the cache: the
# host's own lists and sources stay as they are, and neither root nor the
# host's package lists are needed. The host's apt.conf (proxies) still applies.
# Usage: private_apt NAME SOURCES_TEXT, then "${APT_OPTS[@]}" for apt-get.
private_apt() {
  local dir="$CACHE/apt-$1"
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/etc/parts"
  printf '%s\n' "$2" >"$dir/etc/sources.list.new"
  # A changed source (another mirror) makes the next call refresh the lists.
  if ! cmp -s "$dir/etc/sources.list.new" "$dir/etc/$1.sources"; then
    mv "$dir/etc/sources.list.new" "$dir/etc/$1.sources"
    rm -f "$dir/lists/"*_* 2>/dev/null || true
  else
    rm -f "$dir/etc/sources.list.new"
  fi
  APT_OPTS=(-o Dir::Etc::SourceList="$dir/etc/$1.sources" -o Dir::Etc::SourceParts="$dir/etc/parts"
            -o Dir::State::Lists="$dir/lists" -o Dir::Cache::Archives="$dir/archives"
            -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
            -o Dir::State::Status=/dev/null -o Acquire::Check-Valid-Until=false
            -o APT::Sandbox::User="$(id -un)")
}

# Prints the path of CPython SERIES's pristine upstream tarball, fetched once
# into the cache from Debian stable's source package (apt checks the signed
# index and the tarball's hash). Debian's patches are not used: they change
# the install schemes (dist-packages, /usr/local) in ways a private prefix
# must not have.
cpython_tarball() {
  local series=$1 dir="$CACHE/src"
  mkdir -p "$dir"
  local t
  t=$(compgen -G "$dir/python${series}_*.orig.tar.*" | head -n1 || true)
  [[ -n $t ]] && { echo "$t"; return; }
  (
    exec 7>"$dir/.fetch.lock"
    flock 7
    compgen -G "$dir/python${series}_*.orig.tar.*" >/dev/null && exit 0
    local mirror
    mirror=$(debian_mirror)
    private_apt trixie-src "Types: deb-src
URIs: $mirror
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg"
    local work; work=$(mktemp -d "$dir/fetch.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # An old list can name a version the archive no longer has: refresh once.
    if ! apt-get "${APT_OPTS[@]}" -qq showsrc "python$series" 2>/dev/null | grep -q '^Package:'; then
      echo "varnoth: apt-get update (trixie sources from $mirror, private lists in $CACHE)" >&2
      apt-get "${APT_OPTS[@]}" -q update >&2
    fi
    cd "$work"
    apt-get "${APT_OPTS[@]}" -q source --download-only "python$series" >&2 ||
      { apt-get "${APT_OPTS[@]}" -q update >&2 && apt-get "${APT_OPTS[@]}" -q source --download-only "python$series" >&2; }
    t=$(compgen -G "python${series}_*.orig.tar.*" | head -n1)
    [[ -n $t ]] || { echo "varnoth: no orig tarball for python$series" >&2; exit 1; }
    mv "$t" "$dir/"
  ) || return 1
  compgen -G "$dir/python${series}_*.orig.tar.*" | head -n1
}

# pytest options that spread a slow lane (the sanitizer suites) over the
# machine: one xdist worker per 4 cores, at most 4, none below 8 cores, where
# the lanes that run side by side already fill the cores.
pytest_workers() {
  local n=$(( $(nproc) / 4 ))
  ((n <= 4)) || n=4
  ((n < 2)) || echo "-n $n"
}

# Sanitizer options of both ASan lanes. detect_leaks=0: the interpreter keeps
# its caches until exit; leaks are what tests/test_leaks.py measures
# (reference counts, tracemalloc, RSS). allocator_may_return_null=1: an
# impossible allocation must reach our MemoryError paths, as with the real
# allocator, instead of aborting.
ASAN_LANE_OPTIONS="detect_leaks=0:allocator_may_return_null=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
UBSAN_LANE_OPTIONS="halt_on_error=1:print_stacktrace=1"
