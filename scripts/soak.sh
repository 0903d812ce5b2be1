#!/usr/bin/env bash
# The bounded soak: scripts/soak.sh [minutes] (default 10).
# Builds the release tree, then runs the agent against the devcloud with mixed
# realtime and bulk traffic and a tunnel drop every 30 s, sampling the agent's
# resident memory, open descriptors and live clients every 5 s. Prints the
# samples as a table, writes them to build/soak/soak.csv, and exits non-zero
# when the agent dies, a byte is lost or corrupted on a connection no drop
# touched, or memory or descriptors drift past their bounds after the warm-up.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes="${1:-10}"
case "$minutes" in
  ''|*[!0-9.]*) echo "usage: $0 [minutes]" >&2; exit 2 ;;
esac
scripts/bootstrap.sh
scripts/build.sh release
mkdir -p build/soak
CORLAN_SOAK_MINUTES="$minutes" CORLAN_SOAK_CSV="$PWD/build/soak/soak.csv" \
  build/tests/e2e/corlan-soak --gtest_brief=1
