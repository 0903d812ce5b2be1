# What the build scripts show of a build, sourced:
#   configure_tree SOURCE DIR CMAKE_ARGS...
#                                      configures DIR from SOURCE quietly; prints the line that says
#                                      which libwebsockets the agent links, or everything on failure
#   build_tree DIR CMAKE_BUILD_ARGS... builds DIR; with build_quiet=1 the compiler's output is
#                                      condensed to a progress line every ~10 s, and shown in full
#                                      only when the build fails
build_quiet="${build_quiet:-0}"

configure_tree() {
  local source="$1" dir="$2" out status=0
  shift 2
  out=$(cmake -S "$source" -B "$dir" "$@" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    printf '%s\n' "$out" >&2
    return "$status"
  fi
  grep -o 'libwebsockets for the agent: .*' <<<"$out" || true
}

build_tree() {
  local dir="$1"
  shift
  if [ "$build_quiet" != 1 ]; then
    cmake --build "$dir" "$@"
    return
  fi
  local log status=0 started=$SECONDS shown=$SECONDS percent="" line pending=""
  log=$(mktemp "${TMPDIR:-/tmp}/corlan-build.XXXXXX")
  while :; do
    if IFS= read -r -t 2 line; then
      line="$pending$line" pending=""
      printf '%s\n' "$line" >>"$log"
      [[ "$line" =~ ^\[\ *([0-9]+)%\] ]] && percent="${BASH_REMATCH[1]}%"
    elif [ $? -le 128 ]; then
      break  # the end of the output
    else
      pending+="$line"  # no whole line for 2 s: what came of one is kept
    fi
    if [ $((SECONDS - shown)) -ge 10 ]; then
      shown=$SECONDS
      echo "building $dir: ${percent:-started}, $((SECONDS - started)) s"
    fi
  done < <(cmake --build "$dir" "$@" 2>&1; echo "build-exit-status $?")
  status=$(tail -1 "$log" | sed -n 's/^build-exit-status //p')
  if [ "${status:-1}" -ne 0 ]; then
    sed '$d' "$log" >&2
    rm -f "$log"
    return "${status:-1}"
  fi
  rm -f "$log"
  [ $((SECONDS - started)) -lt 10 ] || echo "building $dir: done in $((SECONDS - started)) s"
}
