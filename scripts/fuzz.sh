#!/usr/bin/env bash
# Builds the libFuzzer targets (build-fuzz/, clang, ASan+UBSan) and runs each
# for a bounded time: scripts/fuzz.sh [--lws-source SOURCE [--lws-sha256 HASH]] [seconds-per-target] [target...]
# With --lws-source the targets link the pinned libwebsockets 4.5.x built from
# SOURCE, as the agent on devices does (build-fuzz-lws/).
# Fails on any crash, leak, timeout, memory blow-up or sanitizer report and
# names the file that reproduces it. Seeds come from fuzz/corpus/<target>/;
# what a run learns stays in build-fuzz/corpus/<target>/ for the next run.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/lws-options.sh
usage() { echo "usage: $0 [--lws-source SOURCE [--lws-sha256 HASH]] [seconds-per-target] [target...]" >&2; exit 2; }
lws_options=()
while [ $# -gt 0 ] && [[ "$1" == --lws-* ]]; do
  [ $# -ge 2 ] || usage
  lws_options+=("$1" "$2")
  shift 2
done
parse_lws_options usage ${lws_options[@]+"${lws_options[@]}"}
tree=build-fuzz
if [ -n "$lws_source" ]; then
  tree=build-fuzz-lws
  [[ "$lws_source" =~ ^[a-z]+:// ]] || lws_flags[0]=-DCORLAN_LWS_SOURCE="$(realpath "$lws_source")"
fi
seconds="${1:-60}"
shift || true
all_targets=(fuzz_tunnel_receive fuzz_settings fuzz_provisioning)
targets=("${@:-${all_targets[@]}}")

scripts/bootstrap.sh
need=()
for package in clang libclang-rt-dev; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  echo "fuzz: installing ${need[*]}"
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

. scripts/lib/build-output.sh
CC=clang CXX=clang++ configure_tree . "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORLAN_FUZZ=ON "${lws_flags[@]}"
cmake --build "$tree" --target fuzz_targets -j"${CORLAN_JOBS:-4}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
failed=()
for target in "${targets[@]}"; do
  work="$tree/corpus/$target"
  artifacts="$tree/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  extra=()
  [ -f "fuzz/$target.dict" ] && extra+=("-dict=fuzz/$target.dict")
  [ "$target" = fuzz_settings ] && extra+=(-close_fd_mask=3) # the settings print to stdout and stderr
  log="$tree/$target.log"
  echo "== $target: ${seconds}s"
  status=0
  "$tree/fuzz/$target" "$work" "fuzz/corpus/$target" "${extra[@]}" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" || true
  echo "corpus: $(find "$work" -type f | wc -l) inputs"
  if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log"; then
    tail -n 60 "$log"
    echo "FAIL: $target (exit $status); reproduce with: $tree/fuzz/$target <file>"
    grep -o "Test unit written to .*" "$log" || true
    failed+=("$target")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failures in ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"
