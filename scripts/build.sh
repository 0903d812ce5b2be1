#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|sanitize] [--lws-source SOURCE [--lws-sha256 HASH]]
# With --lws-source the agent links a pinned libwebsockets 4.5.x release built
# from SOURCE (tarball, URL or unpacked folder), in build-lws/ (build-lws-sanitize/).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
[ $# -gt 0 ] && shift
case "$kind" in
  release)  dir=build;          flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) dir=build-sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug -DCORLAN_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|sanitize] [--lws-source SOURCE [--lws-sha256 HASH]]" >&2; exit 2 ;;
esac
usage() { echo "usage: $0 [release|sanitize] [--lws-source SOURCE [--lws-sha256 HASH]]" >&2; exit 2; }
source="" pin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --lws-source) [ $# -ge 2 ] || usage; source="$2"; shift 2 ;;
    --lws-sha256) [ $# -ge 2 ] || usage; pin="$2"; shift 2 ;;
    *) usage ;;
  esac
done
if [ -n "$source" ]; then
  # the pin given, or the project's (not one left in the tree's cache)
  dir="${dir/build/build-lws}"
  flags+=(-DCORLAN_LWS_SOURCE="$source" -DCORLAN_BUILD_TESTS=ON)
  if [ -n "$pin" ]; then flags+=(-DCORLAN_LWS_SOURCE_SHA256="$pin"); else flags+=(-UCORLAN_LWS_SOURCE_SHA256); fi
elif [ -n "$pin" ]; then
  usage
else
  flags+=(-DCORLAN_LWS_SOURCE=)
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j"$(nproc)"
