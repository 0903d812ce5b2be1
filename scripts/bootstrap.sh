#!/usr/bin/env bash
# Installs what building and testing the project needs, from Debian's
# packages. Quick and silent when everything is already there.
# Further packages that one job needs may be named as arguments.
set -euo pipefail

# libev-dev and libwebsockets-evlib-ev: the library's libev plugin serves the event loop.
# The libwebsockets source build (-DCORLAN_LWS_SOURCE) needs only cmake, make,
# the C compiler, libssl-dev and libev-dev of this list.
packages=(g++ make cmake pkg-config libwebsockets-dev libwebsockets-evlib-ev libev-dev libcjson-dev libssl-dev libgtest-dev
          googletest curl python3 tinyproxy-bin dante-server microsocks clang-format "$@")

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "bootstrap: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
