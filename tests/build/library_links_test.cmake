# Which libwebsockets each binary loads: the agent and a test of its code
# Debian's shared library, or none when they link the static source build; the
# devcloud, a server, Debian's in both cases. A binary that linked both would
# load the shared one too. The agent itself (AGENT) loads no C++ runtime: it
# calls nothing of libstdc++, libm or libgcc_s, and each would cost resident
# memory in every agent process; nor does it load any library beyond those it
# calls (libwebsockets, cJSON, OpenSSL, libev, libc).
#   cmake -DREADELF=<readelf> -DSTATIC_LWS=ON|OFF [-DSANITIZED=ON] -DAGENT=<file> -DAGENT_BINARIES=<a|b> -DDEVCLOUD=<file>
#         -P library_links_test.cmake
cmake_minimum_required(VERSION 3.16)

function(needed_libraries binary out_var)
  execute_process(COMMAND ${READELF} -d ${binary} RESULT_VARIABLE result OUTPUT_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "cannot read ${binary}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" lines "${output}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE ".*\\[(.+)\\]" "\\1" name "${line}")
    list(APPEND names ${name})
  endforeach()
  set(${out_var} "${names}" PARENT_SCOPE)
endfunction()

function(expect_shared_lws binary expected)
  needed_libraries(${binary} names)
  set(found OFF)
  foreach(name IN LISTS names)
    if(name MATCHES "^libwebsockets\\.so")
      set(found ON)
    endif()
  endforeach()
  if(NOT found STREQUAL expected)
    message(SEND_ERROR "${binary}: loads Debian's libwebsockets: ${found}, expected ${expected} (NEEDED: ${names})")
  endif()
endfunction()

if(STATIC_LWS)
  set(agent_expected OFF)
else()
  set(agent_expected ON)
endif()
string(REPLACE "|" ";" AGENT_BINARIES "${AGENT_BINARIES}")
foreach(binary IN LISTS AGENT_BINARIES)
  expect_shared_lws(${binary} ${agent_expected})
endforeach()
expect_shared_lws(${DEVCLOUD} ON)

if(AGENT)
  needed_libraries(${AGENT} names)
  foreach(name IN LISTS names)
    if(name MATCHES "^(libstdc\\+\\+|libm|libgcc_s)\\.so")
      message(SEND_ERROR "${AGENT}: loads ${name}, which it does not use (NEEDED: ${names})")
    endif()
  endforeach()
  # Each library loaded costs resident pages in every agent process (its
  # relocated data, the code around what is called): the agent loads the
  # ones it calls and no other (no zlib, libcap or libuv through a library
  # option). The dynamic loader, which a target's stack guard may be named
  # from, is in every process anyway; the sanitizer build (SANITIZED) loads
  # the sanitizers' runtimes as well.
  set(allowed "lib(websockets|cjson|ssl|crypto|ev|c)|ld-linux[-a-z0-9_]*")
  if(SANITIZED)
    string(APPEND allowed "|lib(asan|ubsan)")
  endif()
  foreach(name IN LISTS names)
    if(NOT name MATCHES "^(${allowed})\\.so\\.[0-9]+$")
      message(SEND_ERROR "${AGENT}: loads ${name}, none of the libraries it calls (NEEDED: ${names})")
    endif()
  endforeach()
endif()
