#!/usr/bin/env bash
# The Debian packages end to end: builds them with CPack from the release
# tree, installs both into a throwaway root with its own dpkg database,
# checks the files, the conffile and the systemd unit, runs the installed
# agent through the unit's ExecStart with the installed settings file (as
# systemd would, readiness messages included) against the installed
# corlan-devcloud until the tunnel is connected and a request through it
# works, stops it with the unit's KillSignal, then removes and purges both
# packages and checks that nothing is left behind. Any failure: exit 1.
#   scripts/package-test.sh                                        the packages on Debian's libwebsockets (build/)
#   scripts/package-test.sh --lws-source TARBALL [--lws-sha256 H]  the agent's package on the pinned libwebsockets
#                                                                  4.5.x built into it (build-lws/): it depends on
#                                                                  neither Debian's libwebsockets nor its libev plugin
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { echo "usage: $0 [--lws-source TARBALL|URL|FOLDER [--lws-sha256 HASH]]" >&2; exit 2; }
. scripts/lib/lws-options.sh
parse_lws_options usage "$@"
scripts/bootstrap.sh dpkg-dev file systemd
tree=build
build_args=()
if [ -n "$lws_source" ]; then
  tree=build-lws
  [[ "$lws_source" =~ ^[a-z]+:// ]] || lws_source=$(realpath "$lws_source")
  build_args=(--lws-source "$lws_source")
  [ -z "$lws_pin" ] || build_args+=(--lws-sha256 "$lws_pin")
fi
scripts/build.sh release --quiet ${build_args[@]+"${build_args[@]}"}

work="$(mktemp -d "${TMPDIR:-/tmp}/corlan-package-test.XXXXXX")"
root="$work/root"
run="$work/run"
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap "cleanup; exit 1" INT TERM

fail() {
  echo "package-test: FAILED: $*" >&2
  for log in "$run"/*.log; do [ -f "$log" ] && { echo "--- $log" >&2; tail -n 30 "$log" >&2; }; done
  echo "package-test: files kept in $work" >&2
  exit 1
}
source scripts/lib/local-cloud.sh
timed_out() {
  fail "timed out waiting for '$2' in $1"
}

# 1. The packages.
mkdir -p "$run"
rm -f "$tree"/corlan-client_*.deb "$tree"/corlan-devcloud_*.deb
(cd "$tree" && cpack -G DEB) >"$run/cpack.log" 2>&1 || fail "cpack"
agent_deb="$(ls "$tree"/corlan-client_*.deb)"
devcloud_deb="$(ls "$tree"/corlan-devcloud_*.deb)"
for deb in "$agent_deb" "$devcloud_deb"; do
  echo "package-test: $(basename "$deb"): $(stat -c %s "$deb") bytes; $(dpkg-deb -f "$deb" Depends)"
done

# 2. Installed into a root of their own.
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$run"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-depends -i "$agent_deb" "$devcloud_deb" >"$run/dpkg.log" 2>&1 || fail "dpkg -i"
unit="$root/usr/lib/systemd/system/corlan-client.service"
env_file="$root/etc/corlan/corlan-client.env"
for file in usr/bin/corlan-client usr/bin/corlan-devcloud usr/share/man/man8/corlan-client.8 \
            usr/lib/systemd/system/corlan-client.service etc/corlan/corlan-client.env; do
  [ -f "$root/$file" ] || fail "$file is not installed"
done
[ "$(stat -c %a "$env_file")" = 600 ] || fail "the settings file is not mode 0600"
dpkg --root="$root" -s corlan-client | grep -q "^ /etc/corlan/corlan-client.env " || fail "the settings file is no conffile"
"$root/usr/bin/corlan-client" --version | grep -qx "$(dpkg-deb -f "$agent_deb" Version)" || fail "version"
man -l "$root/usr/share/man/man8/corlan-client.8" >/dev/null 2>"$run/man.log" && [ ! -s "$run/man.log" ] || fail "man page"

# 3. The unit as systemd reads it (its binary taken from the root).
mkdir -p "$work/verify"
sed "s#^ExecStart=/#ExecStart=$root/#" "$unit" >"$work/verify/corlan-client.service"
systemd-analyze verify --man=no "$work/verify/corlan-client.service" >"$run/verify.log" 2>&1 || true
[ ! -s "$run/verify.log" ] || fail "systemd-analyze verify: $(cat "$run/verify.log")"

# 4. The installed local cloud, a local web service, a registered device.
"$root/usr/bin/corlan-devcloud" --state-dir "$run/pki" --ready-file "$run/ready.json" \
  >"$run/devcloud.out" 2>"$run/devcloud.log" &
pids+=($!)
read_ready_file "$run/ready.json" 10 "$!"
password="package-test-$RANDOM$RANDOM"
curl -fsS --noproxy "*" -X POST "http://127.0.0.1:$control_port/devices" \
  -d "{\"serial\":\"PKG-CAM-1\",\"password\":\"$password\"}" >/dev/null || fail "device registration"
mkdir -p "$run/www"
echo "served from behind the tunnel" >"$run/www/index.html"
start_web_service "$run/www" "$run/web.log"
pids+=("$web_pid")
web_port="$(web_service_port "$run/web.log")" || fail "the local web service did not start"

# 5. The operator's settings, in the installed settings file.
status_file="$root/run/corlan-client/status"
cat >"$env_file" <<SETTINGS
# written by package-test
DEVICE_SERIAL=PKG-CAM-1
QOR_API_PASSWORD=$password
QOR_API_HOST=localhost
QOR_SERVER_PORT=$service_port
QOR_CA_FILE=$ca_file
STATUS_FILE=$status_file
CORLAN_ARGS=-f web:http:127.0.0.1:$web_port -l info
SETTINGS

# 6. The service: ready, connected, a request through the tunnel, stopped.
scripts/run-unit.py --root "$root" --unit "$unit" --notify-log "$run/notify.log" --agent-log "$run/agent.log" &
service=$!
pids+=($service)
wait_for "$run/notify.log" "^READY=1" 20
wait_for "$run/notify.log" "STATUS=Tunnel connected" 20
[ "$(cat "$status_file" 2>/dev/null)" = connected ] || fail "status file: $(cat "$status_file" 2>/dev/null)"
public="$(public_address "$run/devcloud.out" web)"
page="$(curl -fsS --noproxy "*" --max-time 10 "http://$public/")" || fail "request through the tunnel"
[ "$page" = "served from behind the tunnel" ] || fail "page through the tunnel: $page"
kill -TERM "$service"
status=0
wait "$service" || status=$?
[ "$status" = 0 ] || fail "the service ended with status $status"
grep -q "^STOPPING=1" "$run/notify.log" || fail "no STOPPING=1"
! grep -q "reconnecting" "$run/notify.log" || fail "the stop was reported to the service manager as a reconnect"
[ ! -e "$root/run/corlan-client" ] || fail "the runtime directory is left"
! grep -qiF -- "$password" "$run/agent.log" "$run/notify.log" || fail "the API password reached a log"
if [ -z "$lws_source" ]; then
  # The event loop: the library's libev plugin, a dependency of the package.
  dpkg-deb -f "$agent_deb" Depends | grep -q "libwebsockets-evlib-ev" || fail "no dependency on libwebsockets-evlib-ev"
  grep -q "libwebsockets-evlib_ev" "$run/agent.log" || fail "the libev plugin was not loaded"
else
  # The library and its libev support are inside the binary.
  ! dpkg-deb -f "$agent_deb" Depends | grep -q "libwebsockets" || fail "the package depends on Debian's libwebsockets"
  ! readelf -d "$root/usr/bin/corlan-client" | grep -q "NEEDED.*libwebsockets" || fail "the agent loads libwebsockets"
fi
! grep -q "serving with poll()" "$run/agent.log" || fail "the agent fell back to the poll loop"
! grep -q "elops_" "$run/agent.log" || fail "the event library's per-descriptor lines reached the log"
echo "package-test: service ready, tunnel connected, request answered, stopped with status 0"
echo "package-test: notifications: $(tr '\n' ' ' <"$run/notify.log")"

# 7. Removed: the edited conffile stays; purged: nothing is left.
dpkg --root="$root" -r corlan-client corlan-devcloud >>"$run/dpkg.log" 2>&1 || fail "dpkg -r"
grep -q "^QOR_API_PASSWORD=" "$env_file" || fail "removal did not keep the edited settings file"
[ ! -e "$root/usr/bin/corlan-client" ] || fail "removal left the binary"
dpkg --root="$root" -P corlan-client corlan-devcloud >>"$run/dpkg.log" 2>&1 || fail "dpkg -P"
rmdir "$root/run" 2>/dev/null || true
left="$(cd "$root" && find . -mindepth 1 -not -path "./var" -not -path "./var/lib" -not -path "./var/lib/dpkg" \
        -not -path "./var/lib/dpkg/*" | sort)"
[ -z "$left" ] || fail "left behind after purge: $left"
! ls "$root/var/lib/dpkg/info" | grep -q "^corlan-" || fail "dpkg still knows files of the packages"
echo "package-test: removed and purged, nothing left behind"
rm -rf "$work"
