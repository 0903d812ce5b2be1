#!/usr/bin/env bash
# Cross-builds the agent, the devcloud and the tests for an ARM target and runs
# the unit tests under qemu-user:
#   scripts/cross-build.sh arm64|armhf [--lws-source SOURCE [--lws-sha256 HASH] | --system-lws] [--static]
# The agent links the pinned libwebsockets 4.5.x release built from source
# statically for the target, in build-<arch>-lws/: SOURCE (tarball, URL or
# unpacked folder), else CORLAN_LWS_SOURCE, else the release tarball beside
# the project (../shared/third_party/). --system-lws, or no source found,
# links the target's Debian library (4.1.6) instead, in build-<arch>/. The
# devcloud keeps the target's Debian library either way. --static links
# OpenSSL and libev into the agent as well (with the libwebsockets source
# build only), in build-<arch>-lws-static/: the default stays dynamic.
# Installs what is missing from Debian's packages first (cross compiler, the
# target's libraries as multiarch packages, qemu-user); quick when all is there.
# The build tree is build-<arch>/. JOBS sets the build and test parallelism
# (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { echo "usage: $0 arm64|armhf [--lws-source SOURCE [--lws-sha256 HASH] | --system-lws] [--static]" >&2; exit 2; }
arch="${1:-}"
case "$arch" in
  arm64) triplet=aarch64-linux-gnu ;;
  armhf) triplet=arm-linux-gnueabihf ;;
  *) usage ;;
esac
shift
dir="build-$arch"
. scripts/lib/lws-options.sh
system_lws=0
static_agent=0
options=()
for option in "$@"; do
  case "$option" in
    --system-lws) system_lws=1 ;;
    --static) static_agent=1 ;;
    *) options+=("$option") ;;
  esac
done
parse_lws_options usage ${options[@]+"${options[@]}"}
if [ "$system_lws" = 1 ]; then
  [ -z "$lws_source" ] || usage
elif [ -z "$lws_source" ]; then
  lws_source=$(find_lws_source)
  if [ -n "$lws_source" ]; then
    lws_flags=(-DCORLAN_LWS_SOURCE="$lws_source" -UCORLAN_LWS_SOURCE_SHA256)
  else
    echo "cross-build: no libwebsockets $pinned_lws_version source (--lws-source, CORLAN_LWS_SOURCE or" \
      "../shared/third_party/libwebsockets-$pinned_lws_version.tar.gz): the agent links the target's Debian library"
  fi
fi
if [ -n "$lws_source" ]; then
  [[ "$lws_source" =~ ^[a-z]+:// ]] || lws_source=$(realpath "$lws_source")
  dir="build-$arch-lws"
  lws_flags[0]=-DCORLAN_LWS_SOURCE="$lws_source"
fi
if [ "$static_agent" = 1 ]; then
  if [ -z "$lws_source" ]; then
    echo "cross-build: --static links the libwebsockets source build, which is not there" >&2
    exit 2
  fi
  dir="$dir-static"
  lws_flags+=(-DCORLAN_STATIC_AGENT=ON)
else
  lws_flags+=(-DCORLAN_STATIC_AGENT=OFF)
fi
jobs="${JOBS:-$(nproc)}"
overlay="$PWD/$dir/target-libwebsockets"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
started=$SECONDS
phase() { echo "== $1 ($((SECONDS - started)) s)"; }

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_packages() {
  # libwebsockets-dev is not co-installable with the host's (lws_config.h differs
  # between architectures), so the target's copy is unpacked into the build tree
  # below; its run-time library and its dependencies come as multiarch packages.
  local host_packages=(crossbuild-essential-"$arch" cmake make pkg-config qemu-user)
  local target_packages=(libstdc++6 libwebsockets17 libwebsockets-evlib-ev libev-dev libcap-dev libcjson-dev libssl-dev
                         libgtest-dev)
  local missing=() package
  for package in "${host_packages[@]}"; do installed "$package" || missing+=("$package"); done
  for package in "${target_packages[@]}"; do installed "$package:$arch" || missing+=("$package:$arch"); done
  [ ${#missing[@]} -eq 0 ] && return 0

  echo "cross-build: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
  $sudo apt-get update -qq
  # A multiarch package must have the same version for every architecture; when
  # the host's and the target's differ apt would remove host packages instead.
  local removals
  removals=$(apt-get install -s --no-install-recommends "${missing[@]}" | awk '/^Remv /{print $2}')
  if [ -n "$removals" ]; then
    echo "cross-build: installing would remove ${removals//$'\n'/ }; upgrade the host's packages first" >&2
    exit 1
  fi
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The target's libwebsockets-dev unpacked under $overlay, its pkg-config file
# and development link pointed there and at the installed run-time library.
unpack_libwebsockets_dev() {
  local stamp="$overlay/.unpacked" version
  version=$(dpkg-query -W -f='${Version}' "libwebsockets17:$arch")
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ] && return 0
  rm -rf "$overlay" && mkdir -p "$overlay"
  if ! (cd "$overlay" && apt-get download -qq -o APT::Sandbox::User=root "libwebsockets-dev:$arch=$version"); then
    # The archive no longer has that version: the run-time library moves on
    # to the archive's (the host's with it, as multiarch wants), then its -dev.
    echo "cross-build: updating libwebsockets17:$arch to the archive's version"
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "libwebsockets17:$arch" >/dev/null
    version=$(dpkg-query -W -f='${Version}' "libwebsockets17:$arch")
    (cd "$overlay" && apt-get download -qq -o APT::Sandbox::User=root "libwebsockets-dev:$arch=$version")
  fi
  dpkg-deb -x "$overlay"/libwebsockets-dev_*.deb "$overlay"
  local libdir="$overlay/usr/lib/$triplet"
  sed -i "s|^prefix=.*|prefix=\"$overlay/usr\"|" "$libdir/pkgconfig/libwebsockets.pc"
  ln -sfn "/usr/lib/$triplet/$(readlink "$libdir/libwebsockets.so")" "$libdir/libwebsockets.so"
  echo "$version" > "$stamp"
}

phase "packages"
install_packages
unpack_libwebsockets_dev

phase "configure $dir"
if ! configured=$(cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="cmake/toolchains/$triplet.cmake" -DCORLAN_CROSS_PREFIX="$overlay/usr" "${lws_flags[@]}" 2>&1); then
  echo "$configured" >&2
  exit 1
fi
grep -o 'libwebsockets for the agent.*' <<<"$configured" || true

phase "build $dir"
cmake --build "$dir" -j"$jobs"

phase "the agent's binary"
file "$dir/src/corlan-client"
echo "size $(stat -c %s "$dir/src/corlan-client") B; NEEDED:" \
  "$(readelf -d "$dir/src/corlan-client" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')"

phase "unit tests under $(grep -o 'qemu-[a-z0-9]*' "$dir/CMakeCache.txt" | head -1)"
(cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300 -L unit)

phase "done"
