#!/usr/bin/env bash
# The whole test suite: installs what is missing, builds the trees and runs
# every test in each.
#   scripts/test.sh [--verbose] [--only release|sanitize]
#       the agent on Debian's libwebsockets (release build, build/) and on the
#       pinned libwebsockets 4.5.8 that the device builds ship (release and
#       AddressSanitizer/UndefinedBehaviorSanitizer builds, build-lws/ and
#       build-lws-sanitize/), when its source is found: CORLAN_LWS_SOURCE, or
#       ../shared/third_party/libwebsockets-4.5.8.tar.gz beside the project.
#       Without it: Debian's libwebsockets in both builds (build/, build-sanitize/).
#   scripts/test.sh --debian                               Debian's libwebsockets in both builds
#   scripts/test.sh --lws-source TARBALL [--lws-sha256 H]  a pinned libwebsockets 4.5.x release built
#                                                          from source, in both builds (build-lws/, build-lws-sanitize/)
#   --only release|sanitize                                the release or the sanitizer builds alone
# A failed test's output is shown in full; passed tests only count, unless
# --verbose shows every test's output and the compiler's. The run ends with
# ctest's own summary for each build, then one line per build and one
# verdict; the whole output of each build's tests is kept in
# DIR/Testing/test-output.log. Exit status 0 when every build passed every
# test, otherwise that of the first step that failed (the build's, or
# ctest's); every build is always tried.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--verbose] [--only release|sanitize] [--debian | --lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]" >&2
  exit 2
}
lws_args=()
verbose=0
debian_only=0
kinds=(release sanitize)
while [ $# -gt 0 ]; do
  case "$1" in
    --verbose) verbose=1; shift ;;
    --debian) debian_only=1; shift ;;
    --only)
      [ $# -ge 2 ] && [[ "$2" =~ ^(release|sanitize)$ ]] || usage
      kinds=("$2"); shift 2 ;;
    --lws-source)
      [ $# -ge 2 ] || usage
      source="$2"
      [[ "$source" =~ ^[a-z]+:// ]] || source=$(realpath "$source")
      lws_args+=(--lws-source "$source"); shift 2 ;;
    --lws-sha256)
      [ $# -ge 2 ] || usage
      lws_args+=(--lws-sha256 "$2"); shift 2 ;;
    *) usage ;;
  esac
done

if [[ " ${lws_args[*]-} " == *" --lws-sha256 "* && " ${lws_args[*]} " != *" --lws-source "* ]]; then
  echo "$0: --lws-sha256 pins the release given with --lws-source" >&2
  exit 2
fi
[ "$debian_only" = 0 ] || [ ${#lws_args[@]} -eq 0 ] || usage

. scripts/lib/lws-options.sh
# The builds to test, each "KIND TREE [--lws-source SOURCE [--lws-sha256 H]]".
builds=()
add_builds() {
  local prefix="$1" kind dir
  shift
  for kind in "${kinds[@]}"; do
    dir=$prefix; [ "$kind" = sanitize ] && dir=$prefix-sanitize
    builds+=("$kind $dir${*:+ $*}")
  done
}
if [ ${#lws_args[@]} -gt 0 ]; then
  add_builds build-lws "${lws_args[@]}"
elif [ "$debian_only" = 1 ]; then
  add_builds build
else
  found=$(find_lws_source)
  if [ -n "$found" ]; then
    [[ "$found" =~ ^[a-z]+:// ]] || found=$(realpath "$found")
    # Debian's library in the release build; the sanitizers once, on the
    # library the devices run.
    [[ " ${kinds[*]} " != *" release "* ]] || builds+=("release build")
    pin=(); [ -z "${CORLAN_LWS_SOURCE_SHA256:-}" ] || pin=(--lws-sha256 "$CORLAN_LWS_SOURCE_SHA256")
    add_builds build-lws --lws-source "$found" ${pin[@]+"${pin[@]}"}
  else
    echo "test.sh: no libwebsockets $pinned_lws_version source (CORLAN_LWS_SOURCE names none, and" \
      "../shared/third_party/libwebsockets-$pinned_lws_version.tar.gz is not there): Debian's libwebsockets in both builds"
    add_builds build
  fi
fi

scripts/bootstrap.sh

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

. scripts/lib/test-output.sh

quiet=(--quiet); [ "$verbose" = 1 ] && quiet=()
summaries=()
status=0
for build in "${builds[@]}"; do
  read -r kind dir build_args <<<"$build"
  read -ra build_args <<<"$build_args"
  echo "== $kind build ($dir)"
  build_log=$(mktemp "${TMPDIR:-/tmp}/corlan-test-build.XXXXXX")
  step=0
  scripts/build.sh "$kind" "${quiet[@]}" ${build_args[@]+"${build_args[@]}"} | tee "$build_log" || step=$?
  library=$(sed -n 's/^libwebsockets for the agent: //p' "$build_log" | head -1)
  rm -f "$build_log"
  label="$kind build ($dir${library:+, libwebsockets ${library%% *}})"
  if [ "$step" -ne 0 ]; then
    summaries+=("test.sh: $label: the build failed (status $step), no tests run")
    [ "$status" -ne 0 ] || status=$step
    continue
  fi
  echo "== $kind tests ($dir)"
  log="$dir/Testing/test-output.log"
  mkdir -p "$dir/Testing"
  verbose_flag=(); [ "$verbose" = 1 ] && verbose_flag=(-V)
  step=0
  if [ "$verbose" = 1 ]; then
    (cd "$dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300 "${verbose_flag[@]}") 2>&1 | tee "$log" || step=$?
  else
    (cd "$dir" && ctest -j"$(nproc)" --output-on-failure --timeout 300) 2>&1 | tee "$log" | condense_ctest || step=$?
  fi
  counts=$(grep -oE '[0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  if [ -n "$counts" ]; then
    read -r failed _ _ _ _ total <<<"$counts"
    summaries+=("test.sh: $label: $((total - failed)) of $total tests passed, $failed failed")
  else
    summaries+=("test.sh: $label: ctest ended with status $step before its summary")
  fi
  [ "$step" -eq 0 ] || [ "$status" -ne 0 ] || status=$step
done

echo
printf '%s\n' "${summaries[@]}"
if [ "$status" -eq 0 ]; then
  echo "test.sh: PASSED: every test of every build passed"
else
  echo "test.sh: FAILED: see the failed tests' output above (and DIR/Testing/test-output.log)"
fi
exit "$status"
