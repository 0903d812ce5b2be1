# Shared by the scripts that run the agent against the local cloud: waiting
# for a line in a log file, and reading what corlan-devcloud announces (its
# ready file, through corlan_local.py beside this file). Sourced; the sourcing
# script defines timed_out FILE PATTERN, called when a wait ends without the
# line or the file.

local_cloud_lib="$(dirname "${BASH_SOURCE[0]}")"

# wait_for FILE PATTERN SECONDS: returns 0 once a line of FILE matches PATTERN.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  timed_out "$1" "$2"
  return 1
}

# read_ready_file FILE SECONDS [PID]: waits for the ready file the devcloud
# (PID, started with --ready-file FILE) writes once it listens, and sets
# service_url, service_port, host, control_url, control_port, ca_file (empty
# with --http) and public_listen from it. Returns 1 (after timed_out) when the
# file does not appear in time or PID exits first.
read_ready_file() {
  local vars
  if ! vars="$(python3 "$local_cloud_lib/corlan_local.py" ready-vars "$1" --timeout "$2" ${3:+--pid "$3"})"; then
    timed_out "$1" "the devcloud's ready file"
    return 1
  fi
  eval "$vars"
}

# start_web_service DIR LOG: serves DIR over HTTP on a free loopback port in
# the background, logging to LOG; sets web_pid.
start_web_service() {
  (cd "$1" && exec python3 -m http.server --bind 127.0.0.1 0) >"$2" 2>&1 &
  web_pid=$!
}

# web_service_port LOG: prints the port of the web service logging to LOG,
# once it listens.
web_service_port() {
  wait_for "$1" "Serving HTTP" 10 || return 1
  sed -n 's/.*port \([0-9]*\).*/\1/p' "$1" | head -1
}

# public_address FILE NAME: prints the public address of the forward NAME from
# the devcloud's output in FILE, once the devcloud has announced it.
public_address() {
  wait_for "$1" "corlan-devcloud forward: .* name=$2 " 10 || return 1
  sed -n "s/^corlan-devcloud forward: .* name=$2 public=\([^ ]*\) .*/\1/p" "$1" | tail -1
}
