#!/usr/bin/env bash
# One end-to-end run of the release agent under valgrind memcheck through
# corlan-devcloud (scripts/valgrind-e2e.py has the steps). Fails on any
# valgrind error or leak (definite, indirect, possible). About two minutes.
#   scripts/valgrind-e2e.sh [--lws-source SOURCE [--lws-sha256 HASH]]
# With --lws-source the agent of the tree on the pinned libwebsockets 4.5.x
# built from SOURCE (build-lws/, as scripts/build.sh and scripts/test.sh make it).
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: $0 [--lws-source SOURCE [--lws-sha256 HASH]]" >&2; exit 2; }
. scripts/lib/lws-options.sh
parse_lws_options usage "$@"
scripts/bootstrap.sh
if ! command -v valgrind >/dev/null; then
  echo "valgrind-e2e: installing valgrind"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends valgrind >/dev/null
fi
tree=build
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "${lws_flags[@]}")
if [ -n "$lws_source" ]; then
  tree=build-lws
  [[ "$lws_source" =~ ^[a-z]+:// ]] || flags[1]=-DCORLAN_LWS_SOURCE="$(realpath "$lws_source")"
  flags+=(-DCORLAN_BUILD_TESTS=ON)
fi
. scripts/lib/build-output.sh
configure_tree . "$tree" "${flags[@]}"
cmake --build "$tree" --target corlan-client corlan-devcloud -j"${CORLAN_JOBS:-4}"
exec python3 scripts/valgrind-e2e.py "$tree"
