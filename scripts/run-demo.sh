#!/usr/bin/env bash
# The main job: builds the project, starts the local stand-in cloud
# (corlan-devcloud, TLS with its own CA), a real local web service, and
# corlan-client in device mode with the certificate verified through
# --ca-file. Once the tunnel is up it fetches the local service through the
# cloud's public port, prints where to point a browser or curl, and keeps
# everything running until Ctrl-C, which stops all it started.
# With --check it stops right after the request through the tunnel succeeded.
# With --lws-source TARBALL [--lws-sha256 HASH] the agent and the devcloud
# are built on that libwebsockets release (in build-lws/) instead of
# Debian's. A line per step shows how far it got, the build's own progress
# every ~10 s while it is slow.
#   scripts/run-demo.sh [--check] [--lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]
set -euo pipefail
usage() {
  echo "usage: $0 [--check] [--lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]" >&2
  exit 2
}
check_only=0
build_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --check) check_only=1; shift ;;
    --lws-source)
      [ $# -ge 2 ] || usage
      source="$2"
      [[ "$source" =~ ^[a-z]+:// ]] || source=$(realpath "$source")
      build_args+=(--lws-source "$source"); shift 2 ;;
    --lws-sha256) [ $# -ge 2 ] || usage; build_args+=(--lws-sha256 "$2"); shift 2 ;;
    *) usage ;;
  esac
done
cd "$(dirname "$0")/.."
build=build
[ ${#build_args[@]} -eq 0 ] || build=build-lws

echo "demo: checking the packages the build needs"
scripts/bootstrap.sh
run_dir="$(mktemp -d "${TMPDIR:-/tmp}/corlan-demo.XXXXXX")"
echo "demo: building the agent and the devcloud (first time: a few minutes)…"
scripts/build.sh release --quiet ${build_args[@]+"${build_args[@]}"} | tee "$run_dir/build.out"
library="$(sed -n 's/^libwebsockets for the agent: //p' "$run_dir/build.out")"

pids=()   # stopped with SIGINT, which they handle gracefully
helpers=() # background helpers: SIGINT is ignored in them, so SIGTERM
cleanup() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -INT "$pid" 2>/dev/null || true; done
  for pid in "${helpers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}" "${helpers[@]}"; do wait "$pid" 2>/dev/null || true; done
  echo "demo: stopped; logs kept in $run_dir"
}
trap cleanup EXIT
trap "cleanup; exit 0" INT TERM

source scripts/lib/local-cloud.sh
timed_out() {
  echo "demo: timed out waiting for '$2' in $1" >&2
  cat "$1" >&2
}

# 1. The local cloud.
echo "demo: starting the local cloud"
$build/tools/devcloud/corlan-devcloud --state-dir "$run_dir/pki" --ready-file "$run_dir/ready.json" \
  >"$run_dir/devcloud.out" 2>"$run_dir/devcloud.log" &
pids+=($!)
read_ready_file "$run_dir/ready.json" 10 "${pids[0]}"

serial="DEMO-CAM-1"
export QOR_API_PASSWORD="demo-password-$RANDOM$RANDOM"
curl -fsS -X POST "http://127.0.0.1:$control_port/devices" \
  -d "{\"serial\":\"$serial\",\"password\":\"$QOR_API_PASSWORD\"}" >/dev/null

# 2. A real local service for the forward.
mkdir -p "$run_dir/www"
echo "<h1>Hello from the device behind NAT</h1>" >"$run_dir/www/index.html"
start_web_service "$run_dir/www" "$run_dir/web.log"
helpers+=("$web_pid")
web_port="$(web_service_port "$run_dir/web.log")"

# 3. The agent, in device mode.
echo "demo: starting the agent (libwebsockets ${library%% *})"
started_ms=$(($(date +%s%N) / 1000000))
QOR_API_HOST=localhost $build/src/corlan-client --serial "$serial" --port "$service_port" --ca-file "$ca_file" \
  -f "web:http:127.0.0.1:$web_port" --status-file "$run_dir/status" >"$run_dir/agent.out" 2>"$run_dir/agent.log" &
pids+=($!)
wait_for "$run_dir/agent.log" "websocket_callback: established" 20
echo "demo: agent connected in $(($(date +%s%N) / 1000000 - started_ms)) ms"
public="$(public_address "$run_dir/devcloud.out" web)"

# 4. A request from the public side, through the tunnel, to the local service.
page="$(curl -fsS --noproxy "*" --max-time 10 "http://$public/")"
grep -q "Hello from the device behind NAT" <<<"$page"
echo "demo: page fetched through the tunnel"

cat <<INFO

demo: corlan-client is connected to the local cloud over verified TLS and forwards its web service:
$(grep -E "^Proxy: |Forward \[" "$run_dir/agent.out")
$(grep -E "Successfully received auth token|Successfully received ws endpoint|websocket_callback: established" "$run_dir/agent.log" | head -3)

  curl http://$public/   ->   $page

  public address   http://$public/   (point a browser or curl here)
  local service    http://127.0.0.1:$web_port/
  local cloud      https://localhost:$service_port (CA $ca_file), control http://127.0.0.1:$control_port
  status file      $run_dir/status: $(cat "$run_dir/status")
  agent log        $run_dir/agent.log (a PERF line every 5 seconds)
  libwebsockets    ${library:-unknown} ($build/)
INFO
if [[ $check_only == 1 ]]; then
  exit 0
fi
echo "Running until Ctrl-C."
while kill -0 "${pids[1]}" 2>/dev/null; do
  sleep 1 &
  wait $! || true
done
# Ctrl-C in a terminal reaches every process of the demo. The shell drops
# its own SIGINT when the command it waits for does not die of it, so the
# trap may never run: the devcloud ending as well tells Ctrl-C apart from
# an agent that ended on its own.
for _ in $(seq 20); do
  kill -0 "${pids[0]}" 2>/dev/null || exit 0
  sleep 0.1
done
echo "demo: the agent ended on its own; see $run_dir/agent.log" >&2
exit 1
