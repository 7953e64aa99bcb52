#!/usr/bin/env bash
# scripts/sanitize-python.sh: build (once) and print the debug GIL CPython 3.13 of the ASan lane and the fuzzers.
#
# The build itself is scripts/cpython.sh (variant debug, which says why the
# sanitizer lanes need a GIL build); the interpreter path is the last line on stdout.
set -euo pipefail
(($# == 0)) || { echo "usage: $0" >&2; exit 2; }
exec "$(dirname "${BASH_SOURCE[0]}")/cpython.sh" debug
