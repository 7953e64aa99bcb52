#!/usr/bin/env bash
# scripts/ensure-clang.sh: installs clang-14 and its sanitizer/fuzzer runtimes when the machine lacks them.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ensure_host_packages clang-14 libclang-rt-14-dev
