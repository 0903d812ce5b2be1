#!/usr/bin/env bash
# One end-to-end run of the release agent under valgrind memcheck through
# corlan-devcloud (scripts/valgrind-e2e.py has the steps). Fails on any
# valgrind error or leak (definite, indirect, possible). About two minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh
if ! command -v valgrind >/dev/null; then
  echo "valgrind-e2e: installing valgrind"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi
. scripts/lib/build-output.sh
configure_tree . build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --target corlan-client corlan-devcloud -j"${CORLAN_JOBS:-4}"
exec python3 scripts/valgrind-e2e.py build
