# What scripts/test.sh shows of a ctest run, sourced:
#   ... | condense_ctest
# ctest's lines without the walls: a passed test is counted (a progress line
# every 100 tests), a started one not shown, the dot padding of the others
# cut; failed tests' output, the summary and the list of failures pass as
# they are.
condense_ctest() {
  awk '
    /^ *Start +[0-9]+: / { next }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$/ {
      split($1, done, "/")
      if (done[1] % 100 == 0) { print "  " done[1] " of " done[2] " tests done"; fflush() }
      next
    }
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { gsub(/ *\.\.\.+/, " ") }
    { print; fflush() }'
}
