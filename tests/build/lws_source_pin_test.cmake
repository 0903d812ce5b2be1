# The content hash names a libwebsockets release by its files only: the same
# files packed as .tar.gz or .tar, in another order or with other times, or
# left unpacked, hash alike; a changed byte, an extra file or a renamed one
# changes the hash. A configure against a wrong pin stops naming both hashes;
# the right pin passes on to the version check.
#   cmake -DPROJECT_SOURCE=<repo> -DWORK=<scratch folder> -P lws_source_pin_test.cmake
cmake_minimum_required(VERSION 3.16)
set(hash_script ${PROJECT_SOURCE}/cmake/lws_content_hash.cmake)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

function(fail text)
  message(SEND_ERROR "${text}")
endfunction()

# A small release: top folder, nested files, an empty file, a link inside it.
# mutation: none, byte, extra, rename, outside_link.
function(make_tree root mutation)
  set(top ${root}/libwebsockets-4.5.0)
  file(REMOVE_RECURSE ${root})
  file(WRITE ${top}/CMakeLists.txt
       "set(CPACK_PACKAGE_VERSION_MAJOR \"4\")\nset(CPACK_PACKAGE_VERSION_MINOR \"5\")\n"
       "set(CPACK_PACKAGE_VERSION_PATCH_NUMBER \"0\")\n")
  file(WRITE ${top}/lib/core/context.c "int lws_context;\n")
  file(WRITE ${top}/lib/roles/ws/client-ws.c "int lws_ws_client;\n")
  file(WRITE ${top}/include/libwebsockets.h "")
  file(CREATE_LINK context.c ${top}/lib/core/alias.c SYMBOLIC)
  if(mutation STREQUAL "byte")
    file(WRITE ${top}/lib/roles/ws/client-ws.c "int lws_ws_cliEnt;\n")
  elseif(mutation STREQUAL "extra")
    file(WRITE ${top}/lib/roles/ws/extra.c "")
  elseif(mutation STREQUAL "rename")
    file(RENAME ${top}/lib/core/context.c ${top}/lib/core/context2.c)
  elseif(mutation STREQUAL "outside_link")
    file(CREATE_LINK ../../../secret.h ${top}/lib/core/secret.h SYMBOLIC)
  endif()
endfunction()

# Packs root's top folder; order "reversed" lists the members the other way.
function(pack root archive flags order)
  file(GLOB_RECURSE members LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(SORT members)
  if(order STREQUAL "reversed")
    list(REVERSE members)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar ${flags} ${archive} -- ${members} WORKING_DIRECTORY ${root}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot pack ${archive}")
  endif()
endfunction()

# The hash as printed by the by-hand command.
function(content_hash source out_var)
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE=${source} -P ${hash_script} WORKING_DIRECTORY ${WORK}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  set(${out_var} "failed: ${error}" PARENT_SCOPE)
  if(result EQUAL 0 AND output MATCHES "^([0-9a-f]+)  ")
    string(LENGTH "${CMAKE_MATCH_1}" length)
    if(length EQUAL 64)
      set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
    endif()
  endif()
endfunction()

make_tree(${WORK}/base none)
pack(${WORK}/base ${WORK}/base.tar.gz czf sorted)
content_hash(${WORK}/base.tar.gz base_hash)
if(base_hash MATCHES "^failed")
  message(FATAL_ERROR "no content hash of the fixture: ${base_hash}")
endif()

# name | mutation | tar flags | member order | expected: same or different
set(cases
    "tar_of_same_files|none|cf|sorted|same"
    "gzip_in_other_order_and_times|none|czf|reversed|same"
    "unpacked_tree|none|dir|sorted|same"
    "one_byte_changed|byte|czf|sorted|different"
    "extra_file|extra|czf|sorted|different"
    "renamed_file|rename|czf|sorted|different")
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 name)
  list(GET row 1 mutation)
  list(GET row 2 flags)
  list(GET row 3 order)
  list(GET row 4 expected)
  make_tree(${WORK}/${name} ${mutation})
  if(flags STREQUAL "dir")
    set(source ${WORK}/${name}/libwebsockets-4.5.0)
  else()
    if(order STREQUAL "reversed") # and another time in a member's header
      execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
      file(TOUCH ${WORK}/${name}/libwebsockets-4.5.0/lib/core/context.c)
    endif()
    set(source ${WORK}/${name}.archive)
    pack(${WORK}/${name} ${source} ${flags} ${order})
  endif()
  content_hash(${source} hash)
  if(hash MATCHES "^failed")
    fail("${name}: no content hash: ${hash}")
  elseif(expected STREQUAL "same" AND NOT hash STREQUAL base_hash)
    fail("${name}: hash ${hash} differs from the fixture's ${base_hash}")
  elseif(expected STREQUAL "different" AND hash STREQUAL base_hash)
    fail("${name}: hash is the fixture's ${base_hash}")
  endif()
endforeach()

# A link that leaves the tree is refused: the hash would not cover its content.
make_tree(${WORK}/outside outside_link)
content_hash(${WORK}/outside/libwebsockets-4.5.0 hash)
string(REGEX REPLACE "[ \n]+" " " hash "${hash}")
if(NOT hash MATCHES "failed:.*secret.h links to \\.\\./\\.\\./\\.\\./secret.h, outside the tree")
  fail("a link out of the tree: ${hash}")
endif()

# The project's configure: a wrong pin stops it naming expected and actual; the
# fixture's own pin passes the check (the configure goes on past it), here with
# the release given as a URL, downloaded into the build tree.
function(configure_with source pin out_result out_output)
  file(REMOVE_RECURSE ${WORK}/configure)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PROJECT_SOURCE} -B ${WORK}/configure -DCORLAN_BUILD_TESTS=OFF
                          -DCORLAN_BUILD_BENCH=OFF -DCORLAN_LWS_SOURCE=${source} -DCORLAN_LWS_SOURCE_SHA256=${pin}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  set(${out_result} ${result} PARENT_SCOPE)
  set(${out_output} "${output}${error}" PARENT_SCOPE)
endfunction()

string(SHA256 wrong_pin "not the fixture")
configure_with(${WORK}/base.tar.gz ${wrong_pin} result output)
string(REGEX REPLACE "[ \n]+" " " flat "${output}")
if(result EQUAL 0)
  fail("configure with a wrong pin succeeded")
elseif(NOT flat MATCHES "expected content sha256 ${wrong_pin}" OR NOT flat MATCHES "actual content sha256 ${base_hash}")
  fail("configure with a wrong pin does not name both hashes:\n${output}")
endif()

configure_with(file://${WORK}/base.tar.gz ${base_hash} result output)
if(NOT result EQUAL 0 OR NOT output MATCHES "libwebsockets for the agent: 4\\.5\\.0 built from file://.*as pinned"
   OR NOT EXISTS ${WORK}/configure/lws-source/download/base.tar.gz)
  fail("configure with the fixture's pin:\n${output}")
endif()
