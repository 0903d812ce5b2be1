#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the release and the
# AddressSanitizer/UndefinedBehaviorSanitizer trees, and runs every test in both.
#   scripts/test.sh                                        Debian's libwebsockets (build/, build-sanitize/)
#   scripts/test.sh --lws-source TARBALL [--lws-sha256 H]  the agent on a pinned libwebsockets 4.5.x release
#                                                          built from source (build-lws/, build-lws-sanitize/)
#   --only release|sanitize                                one of the two builds (CI runs Debian's library's
#                                                          release build only, the sanitizers on 4.5)
set -euo pipefail
cd "$(dirname "$0")/.."

lws_args=()
kinds=(release sanitize)
while [ $# -gt 0 ]; do
  case "$1" in
    --only)
      [ $# -ge 2 ] && [[ "$2" =~ ^(release|sanitize)$ ]] || { echo "usage: $0 [--only release|sanitize] [--lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]" >&2; exit 2; }
      kinds=("$2"); shift 2 ;;
    --lws-source)
      [ $# -ge 2 ] || { echo "usage: $0 [--only release|sanitize] [--lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]" >&2; exit 2; }
      source="$2"
      [[ "$source" =~ ^[a-z]+:// ]] || source=$(realpath "$source")
      lws_args+=(--lws-source "$source"); shift 2 ;;
    --lws-sha256)
      [ $# -ge 2 ] || { echo "usage: $0 [--only release|sanitize] [--lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]" >&2; exit 2; }
      lws_args+=(--lws-sha256 "$2"); shift 2 ;;
    *) echo "usage: $0 [--only release|sanitize] [--lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]" >&2; exit 2 ;;
  esac
done

if [[ " ${lws_args[*]-} " == *" --lws-sha256 "* && " ${lws_args[*]} " != *" --lws-source "* ]]; then
  echo "$0: --lws-sha256 pins the release given with --lws-source" >&2
  exit 2
fi

scripts/bootstrap.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

prefix=build; [ ${#lws_args[@]} -gt 0 ] && prefix=build-lws
for kind in "${kinds[@]}"; do
  echo "== $kind build"
  scripts/build.sh "$kind" ${lws_args[@]+"${lws_args[@]}"}
  dir=$prefix; [ "$kind" = sanitize ] && dir=$prefix-sanitize
  echo "== $kind tests"
  (cd "$dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300)
done
