# Shared by the scripts that run the agent against the local cloud: waiting
# for a line in a log file, and reading what corlan-devcloud prints. Sourced;
# the sourcing script defines timed_out FILE PATTERN, called when a wait ends
# without the line.

# wait_for FILE PATTERN SECONDS: returns 0 once a line of FILE matches PATTERN.
wait_for() {
  for _ in $(seq $(($3 * 10))); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  timed_out "$1" "$2"
  return 1
}

# read_ready_line FILE: sets service_port, control_port and ca_file from the
# devcloud's ready line in FILE.
read_ready_line() {
  local ready
  ready="$(cat "$1")"
  service_port="$(sed -n 's/.*service=https:\/\/[^:]*:\([0-9]*\) .*/\1/p' <<<"$ready")"
  control_port="$(sed -n 's/.*control=http:\/\/127.0.0.1:\([0-9]*\) .*/\1/p' <<<"$ready")"
  ca_file="$(sed -n 's/.* ca=\(.*\)$/\1/p' <<<"$ready")"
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
