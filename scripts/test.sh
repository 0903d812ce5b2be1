#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the release and the
# AddressSanitizer/UndefinedBehaviorSanitizer trees, and runs every test in both.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

for kind in release sanitize; do
  echo "== $kind build"
  scripts/build.sh "$kind"
  dir=build; [ "$kind" = sanitize ] && dir=build-sanitize
  echo "== $kind tests"
  (cd "$dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300)
done
