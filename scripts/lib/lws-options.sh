# The build scripts' --lws-source SOURCE [--lws-sha256 HASH] options, sourced:
#   parse_lws_options USAGE_FUNCTION "$@"
# sets lws_source and lws_pin (empty when not given) and lws_flags, the CMake
# options for them: the source build with the pin given or the project's
# (never one left in a tree's cache), or Debian's library. Anything else,
# or a pin without a source, calls USAGE_FUNCTION.
parse_lws_options() {
  local usage="$1"
  shift
  lws_source="" lws_pin=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --lws-source) [ $# -ge 2 ] || "$usage"; lws_source="$2"; shift 2 ;;
      --lws-sha256) [ $# -ge 2 ] || "$usage"; lws_pin="$2"; shift 2 ;;
      *) "$usage" ;;
    esac
  done
  lws_flags=(-DCORLAN_LWS_SOURCE=)
  if [ -z "$lws_source" ]; then
    [ -z "$lws_pin" ] || "$usage"
    return 0
  fi
  lws_flags=(-DCORLAN_LWS_SOURCE="$lws_source")
  if [ -n "$lws_pin" ]; then
    lws_flags+=(-DCORLAN_LWS_SOURCE_SHA256="$lws_pin")
  else
    lws_flags+=(-UCORLAN_LWS_SOURCE_SHA256)
  fi
}

# The pinned libwebsockets release where the project finds it without being
# told: CORLAN_LWS_SOURCE (tarball, URL or folder), else the release tarball
# beside the project, ../shared/third_party/libwebsockets-<version>.tar.gz
# (never copied into the repository). Prints it, or nothing.
pinned_lws_version=4.5.8
find_lws_source() {
  if [ -n "${CORLAN_LWS_SOURCE:-}" ]; then
    echo "$CORLAN_LWS_SOURCE"
    return 0
  fi
  local beside
  beside="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)/shared/third_party/libwebsockets-$pinned_lws_version.tar.gz"
  [ -f "$beside" ] && echo "$beside"
  return 0
}
