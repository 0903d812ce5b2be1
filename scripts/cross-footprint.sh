#!/usr/bin/env bash
# Footprint of corlan-client for each architecture built here (build/,
# build-arm64/, build-armhf/): file size, stripped size, text/data/bss, the
# shared libraries it needs with their sizes, and the agent's memory with a
# tunnel up. scripts/build.sh and scripts/cross-build.sh build the trees first.
#
# Memory: the native devcloud runs on loopback with a TLS service, a local web
# service is forwarded, 20 x 1 MiB are fetched through the tunnel, and after the
# next PERF line the agent's memory is read from /proc. The agent runs natively,
# under valgrind massif (its heap alone) and, for each cross tree, under
# qemu-user (whose VmRSS is the emulator's: translated code and its own heap
# included), next to an idle program of the same architecture under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x build/src/corlan-client ] || [ ! -x build/tools/devcloud/corlan-devcloud ]; then
  echo "cross-footprint: build the native tree first (scripts/build.sh)" >&2
  exit 1
fi

triplet_of() { case "$1" in build) echo x86_64-linux-gnu ;; build-arm64) echo aarch64-linux-gnu ;; build-armhf) echo arm-linux-gnueabihf ;; esac; }
qemu_of() { case "$1" in build-arm64) echo qemu-aarch64 ;; build-armhf) echo qemu-arm ;; esac; }
trees=()
for tree in build build-arm64 build-armhf; do [ -x "$tree/src/corlan-client" ] && trees+=("$tree"); done

work="$(mktemp -d "${TMPDIR:-/tmp}/corlan-footprint.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "## Binary size (bytes)"
echo "| tree | file | stripped | text | data | bss |"
echo "|---|---|---|---|---|---|"
for tree in "${trees[@]}"; do
  t=$(triplet_of "$tree")
  "$t-strip" -o "$work/stripped" "$tree/src/corlan-client"
  read -r text data bss _ < <("$t-size" "$work/stripped" | tail -1)
  echo "| $tree | $(stat -c %s "$tree/src/corlan-client") | $(stat -c %s "$work/stripped") | $text | $data | $bss |"
done

echo
echo "## Shared libraries needed (transitively), file sizes in bytes"
for tree in "${trees[@]}"; do
  t=$(triplet_of "$tree")
  echo "$tree: direct: $(readelf -d "$tree/src/corlan-client" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p' | tr '\n' ' ')"
  declare -A seen=()
  queue=("$tree/src/corlan-client") total=0 line=""
  while [ ${#queue[@]} -gt 0 ]; do
    file=${queue[0]}; queue=("${queue[@]:1}")
    for name in $(readelf -d "$file" | sed -n 's/.*NEEDED.*\[\(.*\)\]/\1/p'); do
      [ -n "${seen[$name]:-}" ] && continue
      seen[$name]=1
      path=/usr/lib/$t/$name
      [ -e "$path" ] || path=/lib/$t/$name
      path=$(readlink -f "$path")
      size=$(stat -c %s "$path")
      total=$((total + size)) line="$line $name=$size"
      queue+=("$path")
    done
  done
  unset seen
  echo "  all:$line"
  echo "  total $total"
done

# Starts the devcloud and a local web service with a 1 MiB file; sets
# service_port, control_port, ca_file, web_port.
start_cloud() {
  build/tools/devcloud/corlan-devcloud --state-dir "$work/pki" --device "FOOTPRINT-1:footprint-secret" \
    --ready-file "$work/ready.json" >"$work/devcloud.out" 2>"$work/devcloud.log" &
  pids+=("$!")
  local vars
  vars="$(python3 scripts/lib/corlan_local.py ready-vars "$work/ready.json" --timeout 10 --pid "$!")" || return 1
  eval "$vars"
  mkdir -p "$work/www" && head -c 1048576 /dev/urandom >"$work/www/blob"
  (cd "$work/www" && exec python3 -m http.server --bind 127.0.0.1 0) >"$work/web.log" 2>&1 &
  pids+=("$!")
  wait_for "$work/web.log" "Serving HTTP" 100
  web_port="$(sed -n 's/.*port \([0-9]*\).*/\1/p' "$work/web.log" | head -1)"
}

wait_for() { # file pattern tenths-of-seconds
  for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "cross-footprint: timed out waiting for '$2' in $1" >&2; return 1
}

kb() { awk -v k="$1" '$1 == k":" {print $2}' "$2"; }

# Runs the agent (command prefix in "$@"), carries traffic, prints its memory.
measure() {
  local label=$1; shift
  local log="$work/agent-$label.log" status="$work/status-$label"
  local tunnels; tunnels=$(grep -c "forward: .* name=web " "$work/devcloud.out" || true)
  QOR_API_HOST=localhost QOR_API_PASSWORD=footprint-secret "$@" --serial FOOTPRINT-1 --port "$service_port" \
    --ca-file "$ca_file" -f "web:http:127.0.0.1:$web_port" --status-file "$status" >/dev/null 2>"$log" &
  local pid=$!
  pids+=("$pid")
  wait_for "$status" connected 600
  for _ in $(seq 100); do
    [ "$(grep -c "forward: .* name=web " "$work/devcloud.out" || true)" -gt "$tunnels" ] && break; sleep 0.1
  done
  local public; public="$(sed -n 's/^corlan-devcloud forward: .* name=web public=\([^ ]*\) .*/\1/p' "$work/devcloud.out" | tail -1)"
  for _ in $(seq 20); do curl -fsS --noproxy "*" --max-time 60 -o /dev/null "http://$public/blob"; done
  local perf_before; perf_before=$(grep -c "PERF " "$log" || true)
  for _ in $(seq 100); do [ "$(grep -c "PERF " "$log" || true)" -gt "$perf_before" ] && break; sleep 0.1; done
  local rss hwm dirty anon
  rss=$(kb VmRSS "/proc/$pid/status"); hwm=$(kb VmHWM "/proc/$pid/status")
  dirty=$(kb Private_Dirty "/proc/$pid/smaps_rollup"); anon=$(kb Anonymous "/proc/$pid/smaps_rollup")
  echo "| $label | $rss | $hwm | $dirty | $anon | $(grep "PERF " "$log" | tail -1 | sed 's/.*| \([0-9.]*%\/[0-9.]*\) CPU\/MB.*/\1/') |"
  kill -INT "$pid"; wait "$pid" 2>/dev/null || true
}

start_cloud
echo
echo "## Agent memory with a tunnel up after 20 MiB through it (kB)"
echo "| run | VmRSS | VmHWM | Private_Dirty | Anonymous | PERF CPU/MB |"
echo "|---|---|---|---|---|---|"
measure native build/src/corlan-client
for tree in "${trees[@]}"; do
  [ "$tree" = build ] && continue
  measure "$tree-qemu" "$(qemu_of "$tree")" "$tree/src/corlan-client"
done

for tree in "${trees[@]}"; do
  [ "$tree" = build ] && continue
  t=$(triplet_of "$tree")
  printf '#include <unistd.h>\nint main(void) { pause(); return 0; }\n' >"$work/idle.c"
  "$t-gcc" -O2 -o "$work/idle-$tree" "$work/idle.c"
  "$(qemu_of "$tree")" "$work/idle-$tree" &
  pid=$!
  sleep 1
  echo "| idle C program, $tree-qemu | $(kb VmRSS "/proc/$pid/status") | $(kb VmHWM "/proc/$pid/status") | $(kb Private_Dirty "/proc/$pid/smaps_rollup") | $(kb Anonymous "/proc/$pid/smaps_rollup") | |"
  kill "$pid"; wait "$pid" 2>/dev/null || true
done

if command -v valgrind >/dev/null; then
  echo
  echo "## Heap of the native agent (valgrind massif, same traffic)"
  measure native-under-massif valgrind --tool=massif --massif-out-file="$work/massif.out" build/src/corlan-client
  peak=$(awk -F= '/^mem_heap_B=/{h=$2} /^mem_heap_extra_B=/{e=$2; if (h+e > p) {p=h+e; ph=h}} END {print ph" "p}' "$work/massif.out")
  last=$(awk -F= '/^mem_heap_B=/{h=$2} /^mem_heap_extra_B=/{e=$2} END {print h}' "$work/massif.out")
  echo "heap peak: ${peak% *} bytes requested, ${peak#* } with allocator overhead; last snapshot: $last bytes"
fi
