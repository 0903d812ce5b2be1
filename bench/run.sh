#!/usr/bin/env bash
# The benchmark, one command: installs what it needs from Debian's packages
# (idempotent), builds the release binaries and the load tool, optionally a
# baseline agent from a git revision, then measures every contender side by
# side on loopback and writes bench/results.md.
#   bench/run.sh [--quick] [--idle] [--runs N] [--agent PATH] [--baseline-agent PATH | --baseline-commit REV]
#                [--link RATE,QUEUE|RATE,RATE,...,QUEUE|loopback ... [--link-seconds S]]
#                (slow-uplink mode, as root, several links in one run: see bench/README.md)
#                [--lws-source TARBALL [--lws-sha256 HASH]]
#   (--lws-source: the agent built with libwebsockets from that release tarball, in build-lws-bench/, measured
#    beside the agent on Debian's libwebsockets as the baseline; the columns name both versions)
#   (--idle: only one stream alongside 0 to 10,000 idle connections, its own section of bench/results.md)
set -euo pipefail
cd "$(dirname "$0")/.."
# The machine's load before the benchmark installs or builds anything.
load_at_start=$(cut -d' ' -f1-3 /proc/loadavg)
# Options the measurement refuses (an unknown --only key) end the run before the builds.
check=()
for ((i = 1; i <= $#; i++)); do
  if [ "${!i}" = "--only" ] && [ $i -lt $# ]; then j=$((i + 1)); check+=(--only "${!j}"); fi
done
[ ${#check[@]} -eq 0 ] || python3 bench/bench.py --check "${check[@]}" || exit $?

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
packages=(openssh-server openssh-client dropbear-bin socat procps iproute2)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# dropbear takes authorized_keys only from a user's home: a user of the benchmark's own.
if ! getent passwd corlan-bench >/dev/null; then
  $sudo useradd --system --create-home --home-dir /var/lib/corlan-bench --shell /bin/sh corlan-bench \
    || echo "bench: could not create the user corlan-bench; dbclient -R is left out" >&2
fi

scripts/bootstrap.sh
. scripts/lib/build-output.sh
configure_tree . build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j4 --target corlan-client corlan-devcloud corlan-loadgen >/dev/null

args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline-commit)
      rev="$2"; shift 2
      dir="build-baseline-$(git rev-parse --short "$rev")"
      if [ ! -x "$dir/build/src/corlan-client" ]; then
        echo "bench: building the baseline agent from $rev in $dir" >&2
        rm -rf "$dir" && mkdir -p "$dir/src"
        git archive "$rev" | tar -x -C "$dir/src"
        configure_tree "$dir/src" "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORLAN_BUILD_TESTS=OFF
        cmake --build "$dir/build" -j4 --target corlan-client >/dev/null
      fi
      args+=(--baseline-agent "$dir/build/src/corlan-client") ;;
    --lws-source)
      lws_source="$2"; shift 2
      lws_args=(-DCORLAN_LWS_SOURCE="$lws_source")
      if [ "${1:-}" = "--lws-sha256" ]; then lws_args+=(-DCORLAN_LWS_SOURCE_SHA256="$2"); shift 2; fi
      echo "bench: building the agent with libwebsockets from $lws_source in build-lws-bench" >&2
      configure_tree . build-lws-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORLAN_BUILD_TESTS=OFF -DCORLAN_BUILD_BENCH=OFF \
        "${lws_args[@]}"
      cmake --build build-lws-bench -j4 --target corlan-client >/dev/null
      source_version=$(basename "$lws_source" | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)
      debian_version=$(dpkg-query -W -f='${Version}' libwebsockets-dev | cut -d- -f1)
      args+=(--agent build-lws-bench/src/corlan-client --agent-label "corlan lws ${source_version:-source}"
             --baseline-agent build/src/corlan-client --baseline-label "corlan lws $debian_version") ;;
    *) args+=("$1"); shift ;;
  esac
done
exec python3 bench/bench.py --load-at-start "$load_at_start" "${args[@]}"
