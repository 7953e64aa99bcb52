# Makefile: the documented commands (test, bench, fuzz, format, dev) and the test lanes.
# `make help` lists them. Interpreters, venvs and build dirs live in $(CACHE),
# outside the checkout, so meson rebuilds incrementally and the source tree
# stays clean.

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
.ONESHELL:
.DEFAULT_GOAL := test

HOME ?= $(shell getent passwd "$$(id -u)" | cut -d: -f6)
CACHE ?= $(or $(VARNOTH_CACHE),$(or $(XDG_CACHE_HOME),$(HOME)/.cache)/varnoth)
export VARNOTH_CACHE := $(CACHE)
PYTEST_ARGS ?=
BENCH_ARGS ?=
ifdef PYTHON
export PYTHON
endif
# Build dirs are per checkout: ninja trusts mtimes, so two clones sharing one
# build dir could leave objects from the other clone in place.
SRCKEY := $(shell printf '%s' '$(CURDIR)' | sha256sum | cut -c1-8)

# Shell snippet: make sure the venv exists and the checkout is installed in it,
# leaving $$py (its python) set. The lock is per venv, held until the recipe's
# shell exits: another checkout's install cannot replace the package mid-test.
define ensure_installed
py="$$(scripts/ft-venv.sh | tail -n1)"
venv="$$(dirname "$$(dirname "$$py")")"
build="$(CACHE)/build-$${venv##*/venv-}-$(SRCKEY)"
# meson-python runs meson and ninja from PATH: make them the venv's pinned ones.
export PATH="$$venv/bin:$$PATH"
mkdir -p "$(CACHE)"
exec 9>"$$venv.use.lock"
flock 9
echo "make: installing $(CURDIR) into $$venv (build dir $$build)" >&2
"$$py" -m pip install --quiet --disable-pip-version-check --no-build-isolation --no-deps \
  -Cbuild-dir="$$build" "$(CURDIR)" >&2
endef

.PHONY: help test test-ft test-314 compile-314t print-python dev bench fuzz fuzz-long asan asan-313 asan-314 tsan coverage format

# One line per documented target: "target: what it does", read by `make help`.
define HELP
test:       the suite on both lanes (free-threaded 3.13t, then 3.14 in a Debian sid chroot),
            each against the repaired wheel built from an sdist of the working tree, in a fresh venv
            PYTHON=/path/to/python make test: only on that interpreter, the checkout in a venv of its own
            PYTEST_ARGS='-x -k pack' make test-ft: pytest options for any lane
test-ft:    the suite on the free-threaded 3.13t lane, the checkout installed (quicker to rebuild)
test-314:   the suite on CPython 3.14 in the sid chroot, the checkout installed (needs root)
compile-314t: the core compiled as for a free-threaded 3.14 (sid's 3.14 headers with
            Py_GIL_DISABLED), warnings as errors; there is no 3.14t here to run it on
dev:        build and install the checkout into the free-threaded venv
print-python: print that venv's python
bench:      the benchmarks on both lanes (BENCH_ARGS=--quick for about a minute)
asan:       the suite under ASan+UBSan on debug builds of 3.13 and 3.14 (asan-313, asan-314)
tsan:       the threaded tests under ThreadSanitizer on a TSan 3.13t
coverage:   line and branch coverage of src/ by the suite and the saved fuzz corpus (3.13t):
            covered lines and branches per file; the full report goes under the cache
fuzz:       each fuzz target, FUZZ_BUDGET seconds in all (FUZZ_ARGS adds options)
fuzz-long:  each fuzz target for an hour on every core
format:     apply .clang-format to src/
wheel:      dist/: the sdist and, built from it, a repaired manylinux wheel per lane
wheel-test: each wheel in dist/ into a fresh venv of its lane, and the suite against it
            (LANES='ft 314 315' for any of them; 315 is sid's python3.15)
typecheck:  mypy --strict over the README's calls, and stubtest against the installed package
help:       this list
endef
export HELP

help:
	@printf '%s\n' "$$HELP"

# CI's test: the suite runs once per lane, against what users install
# (scripts/wheel.sh check); test-ft and test-314 install the checkout instead.
test:
ifdef PYTHON
	@$(MAKE) --no-print-directory test-ft
else
	@scripts/wheel.sh check $(PYTEST_ARGS)
endif

# Tests run from a scratch dir so that the installed package is imported,
# not the files of the checkout.
test-ft:
	@$(ensure_installed)
	scratch="$$(mktemp -d)"
	trap 'rm -rf "$$scratch"' EXIT
	cd "$$scratch"
	echo "make: $$py -m pytest $(CURDIR)/tests $(PYTEST_ARGS)" >&2
	"$$py" -m pytest -p no:cacheprovider "$(CURDIR)/tests" $(PYTEST_ARGS)

test-314:
	@scripts/lane-314.sh $(PYTEST_ARGS)

print-python:
	@$(ensure_installed)
	echo "$$py"

dev:
	@$(ensure_installed)

# The free-threaded lane runs under the venv lock; the lock is dropped before
# the 3.14 lane, which also merges both lanes into bench/results/latest.*.
# BENCH_ARGS=--quick for a run of about a minute.
bench:
	@$(ensure_installed)
	bench/bench.sh ft "$$py" $(BENCH_ARGS)
	exec 9>&-
	bench/bench.sh 314 "$$py" $(BENCH_ARGS)

# CI's fuzz step: the budget is shared by the targets (at least 30 s each),
# so another target costs no more wall time.
FUZZ_ARGS ?=
FUZZ_BUDGET ?= 240
fuzz:
	@fuzz/run.sh --budget $(FUZZ_BUDGET) $(FUZZ_ARGS)

# For humans: an hour per target on every core (see HACKING.md, Fuzzing).
fuzz-long:
	@fuzz/run.sh --time 3600 $(FUZZ_ARGS)

asan:
	@rc=0
	$(MAKE) --no-print-directory asan-313 || rc=1
	$(MAKE) --no-print-directory asan-314 || rc=1
	exit $$rc

asan-313:
	@scripts/sanitize-asan.sh $(PYTEST_ARGS)

asan-314:
	@scripts/lane-314.sh --asan $(PYTEST_ARGS)

compile-314t:
	@scripts/lane-314.sh --ft-compile

tsan:
	@scripts/sanitize-tsan.sh $(PYTEST_ARGS)

# For developers, not CI: a --coverage build of its own, the suite, the corpus replayed.
coverage:
	@scripts/coverage.sh $(PYTEST_ARGS)

format:
	@command -v clang-format-14 >/dev/null || { echo "format: apt-get install clang-format-14" >&2; exit 1; }
	shopt -s globstar nullglob
	files=(src/**/*.h src/**/*.cpp)
	(( $${#files[@]} )) && clang-format-14 -i "$${files[@]}" || true

# --- Packaging and type checks (scripts/wheel.sh, scripts/typecheck.sh) ---
.PHONY: wheel wheel-test typecheck
# dist/: the sdist and, built from it, a repaired manylinux wheel per lane.
wheel:
	@scripts/wheel.sh build
# Each wheel in dist/ into a fresh venv of its lane, and the suite against it.
wheel-test:
	@scripts/wheel.sh test $(PYTEST_ARGS)
# mypy --strict over the README's calls, and stubtest against the installed package.
typecheck:
	@scripts/typecheck.sh
