#!/usr/bin/env bash
# scripts/ft-python.sh: build (once) and print the free-threaded CPython 3.13 interpreter.
#
# Usage: scripts/ft-python.sh [--tsan]
#   --tsan   the ThreadSanitizer variant (clang-14) in its own prefix.
# The build itself is scripts/cpython.sh; the interpreter path is the last line on stdout.
set -euo pipefail
case "${1:-}" in
  "") variant=ft ;;
  --tsan) variant=ft-tsan ;;
  *) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
esac
exec "$(dirname "${BASH_SOURCE[0]}")/cpython.sh" "$variant"
