#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|sanitize] [--quiet] [--lws-source SOURCE [--lws-sha256 HASH]]
# The configure step shows one line, which libwebsockets the agent links;
# with --quiet the build shows a progress line every ~10 s instead of the
# compiler's lines (all of them when it fails). CORLAN_JOBS sets the
# parallel jobs (default: every core). With --lws-source the agent links a
# pinned libwebsockets 4.5.x release built from SOURCE (tarball, URL or
# unpacked folder), in build-lws/ (build-lws-sanitize/).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-release}"
[ $# -gt 0 ] && shift
case "$kind" in
  release)  dir=build;          flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  sanitize) dir=build-sanitize; flags=(-DCMAKE_BUILD_TYPE=Debug -DCORLAN_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|sanitize] [--quiet] [--lws-source SOURCE [--lws-sha256 HASH]]" >&2; exit 2 ;;
esac
usage() { echo "usage: $0 [release|sanitize] [--quiet] [--lws-source SOURCE [--lws-sha256 HASH]]" >&2; exit 2; }
build_quiet=0
if [ "${1:-}" = "--quiet" ]; then build_quiet=1; shift; fi
. scripts/lib/lws-options.sh
. scripts/lib/build-output.sh
parse_lws_options usage "$@"
if [ -n "$lws_source" ]; then
  dir="${dir/build/build-lws}"
  flags+=(-DCORLAN_BUILD_TESTS=ON)
fi
flags+=("${lws_flags[@]}")
configure_tree . "$dir" "${flags[@]}"
build_tree "$dir" -j"${CORLAN_JOBS:-$(nproc)}"
