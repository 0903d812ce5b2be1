# The libwebsockets the agent links: the target corlan_lws.
#
# By default Debian's package (pkg-config libwebsockets, shared, with its libev
# plugin). With -DCORLAN_LWS_SOURCE=<tarball, URL or unpacked folder> a pinned
# 4.5.x release is built statically inside the build tree with only what the
# agent uses; libwebsockets >= 4.5.1 parses received WebSocket frames in blocks
# instead of one byte at a time, which is most of the agent's CPU when the cloud
# sends to the device. The release is pinned by its content hash
# (cmake/lws_content_hash.cmake); -DCORLAN_LWS_SOURCE_SHA256=<hash> pins another
# 4.5.x release. corlan-devcloud is a server and keeps Debian's full library.

set(CORLAN_LWS_SOURCE "" CACHE STRING "libwebsockets 4.5.x source (tarball, URL or folder) built statically for the agent")
# libwebsockets v4.5.8 (tag v4.5.8 of the library's public repository).
set(CORLAN_LWS_SOURCE_SHA256 c594d846029e99de7ecfb20a13bd2c40d343802ba0f47c33b2f59e2d6145eab0
    CACHE STRING "Content hash of the libwebsockets source (cmake/lws_content_hash.cmake)")

add_library(corlan_lws INTERFACE)
if(NOT CORLAN_LWS_SOURCE)
  target_link_libraries(corlan_lws INTERFACE PkgConfig::LWS)
  message(STATUS "libwebsockets for the agent: ${LWS_VERSION} from the system (pkg-config, shared)")
  return()
endif()

include(${CMAKE_CURRENT_LIST_DIR}/lws_content_hash.cmake)
include(ExternalProject)
set(lws_root ${PROJECT_BINARY_DIR}/lws-source)

# The source, downloaded into the build tree when it is a URL.
if(CORLAN_LWS_SOURCE MATCHES "^[a-z]+://")
  string(REGEX REPLACE "[?#].*$" "" lws_name "${CORLAN_LWS_SOURCE}")
  get_filename_component(lws_name "${lws_name}" NAME)
  set(lws_archive ${lws_root}/download/${lws_name})
  if(NOT EXISTS ${lws_archive})
    message(STATUS "libwebsockets: downloading ${CORLAN_LWS_SOURCE}")
    file(DOWNLOAD "${CORLAN_LWS_SOURCE}" ${lws_archive}.part STATUS status TLS_VERIFY ON)
    list(GET status 0 code)
    if(NOT code EQUAL 0)
      file(REMOVE ${lws_archive}.part)
      list(GET status 1 text)
      message(FATAL_ERROR "libwebsockets: cannot download ${CORLAN_LWS_SOURCE}: ${text}")
    endif()
    file(RENAME ${lws_archive}.part ${lws_archive})
  endif()
else()
  get_filename_component(lws_archive "${CORLAN_LWS_SOURCE}" ABSOLUTE)
  if(NOT EXISTS "${lws_archive}")
    message(FATAL_ERROR "libwebsockets: CORLAN_LWS_SOURCE ${lws_archive} does not exist")
  endif()
endif()

# Unpacked into the build tree once per archive: unpacking again would make the
# whole library build again.
if(IS_DIRECTORY "${lws_archive}")
  set(lws_tree "${lws_archive}")
else()
  file(SHA256 "${lws_archive}" archive_hash)
  set(stamp ${lws_root}/unpacked.stamp)
  set(lws_tree "")
  if(EXISTS ${stamp})
    file(STRINGS ${stamp} stamped)
    if(stamped MATCHES "^${archive_hash} (.+)$")
      set(lws_tree "${CMAKE_MATCH_1}")
    endif()
  endif()
  if(NOT lws_tree OR NOT IS_DIRECTORY "${lws_tree}")
    file(REMOVE ${stamp})
    corlan_lws_unpack("${lws_archive}" ${lws_root}/tree lws_tree)
    file(WRITE ${stamp} "${archive_hash} ${lws_tree}\n")
  endif()
endif()

# What is built is what was pinned.
corlan_lws_content_hash("${lws_tree}" lws_hash ${lws_root}/manifest.txt)
string(TOLOWER "${CORLAN_LWS_SOURCE_SHA256}" lws_pin)
if(NOT lws_hash STREQUAL lws_pin)
  message(FATAL_ERROR "libwebsockets source ${CORLAN_LWS_SOURCE} does not match its pin:\n"
                      "  expected content sha256 ${lws_pin}\n"
                      "  actual content sha256   ${lws_hash}\n"
                      "(cmake -DSOURCE=<source> -P cmake/lws_content_hash.cmake computes it; "
                      "-DCORLAN_LWS_SOURCE_SHA256=<hash> pins another release)")
endif()

file(STRINGS "${lws_tree}/CMakeLists.txt" version_lines REGEX "set\\(CPACK_PACKAGE_VERSION_(MAJOR|MINOR|PATCH_NUMBER) ")
set(lws_version "")
foreach(part MAJOR MINOR PATCH_NUMBER)
  if(NOT version_lines MATCHES "CPACK_PACKAGE_VERSION_${part} \"?([0-9]+)")
    message(FATAL_ERROR "libwebsockets: no version ${part} in ${lws_tree}/CMakeLists.txt")
  endif()
  list(APPEND lws_version ${CMAKE_MATCH_1})
endforeach()
string(JOIN "." lws_version ${lws_version})
if(NOT lws_version MATCHES "^4\\.5\\.")
  message(FATAL_ERROR "libwebsockets: the source build takes a 4.5.x release; ${CORLAN_LWS_SOURCE} is ${lws_version}")
endif()

# The library's own build: static, client only, OpenSSL, libev built in, IPv6;
# SOCKS5 client; no server, HTTP/2, secure streams, plugins, test apps or examples, and none of
# the display, JSON-RPC and file-serving extras. The rest keeps the library's
# defaults (TLS sessions, proxy support, header handling, netlink).
string(SUBSTRING ${lws_hash} 0 12 lws_short_hash)
set(lws_args
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    -DLWS_WITH_STATIC=ON
    -DLWS_WITH_SHARED=OFF
    -DLWS_WITHOUT_SERVER=ON
    -DLWS_WITHOUT_CLIENT=OFF
    -DLWS_WITH_SSL=ON
    -DLWS_IPV6=ON
    # the outbound proxy may also be a SOCKS5 one (socks5://)
    -DLWS_WITH_SOCKS5=ON
    -DLWS_WITH_LIBEV=ON
    -DLWS_WITH_EVLIB_PLUGINS=OFF
    -DLWS_LIBEV_LIBRARIES=${LIBEV_LIBRARY}
    -DLWS_LIBEV_INCLUDE_DIRS=${LIBEV_INCLUDE_DIR}
    -DLWS_WITH_HTTP2=OFF
    -DLWS_WITH_SECURE_STREAMS=OFF
    -DLWS_WITH_PLUGINS=OFF
    -DLWS_WITH_PLUGINS_API=OFF
    -DLWS_WITH_LWSWS=OFF
    -DLWS_WITHOUT_TESTAPPS=ON
    -DLWS_WITH_MINIMAL_EXAMPLES=OFF
    -DLWS_WITH_LIBCAP=OFF
    -DLWS_WITH_UPNG=OFF
    -DLWS_WITH_JPEG=OFF
    -DLWS_WITH_DLO=OFF
    -DLWS_WITH_LHP=OFF
    -DLWS_WITH_JSONRPC=OFF
    -DLWS_WITH_WOL=OFF
    -DLWS_WITH_DIR=OFF
    -DLWS_WITH_LEJP_CONF=OFF
    -DLWS_WITH_CACHE_NSCOOKIEJAR=OFF
    -DLWS_WITH_EXPORT_LWSTARGETS=OFF
    # no TLS key log named by SSLKEYLOGFILE: the session keys stay in the
    # process, as with Debian's 4.1 library
    -DLWS_HAVE_SSL_CTX_set_keylog_callback=0
    # its version string carries the content hash, not the commit of a
    # repository that the build tree happens to sit in
    -DCMAKE_DISABLE_FIND_PACKAGE_Git=ON
    -DLWS_BUILD_HASH=content-${lws_short_hash})
# a section per function and object: the agent's link keeps only what it calls
list(APPEND lws_args "-DCMAKE_C_FLAGS=-ffunction-sections -fdata-sections")
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(toolchain "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  list(APPEND lws_args -DCMAKE_TOOLCHAIN_FILE=${toolchain} -DCORLAN_CROSS_PREFIX=${CORLAN_CROSS_PREFIX})
else()
  list(APPEND lws_args -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER})
endif()

# A build of another tree or with other options starts from scratch.
set(lws_built_from "${lws_tree} ${lws_hash} ${lws_args}")
set(lws_built_from_file ${lws_root}/built-from.txt)
if(EXISTS ${lws_built_from_file})
  file(READ ${lws_built_from_file} previous)
  if(NOT previous STREQUAL lws_built_from)
    file(REMOVE_RECURSE ${lws_root}/build ${lws_root}/install ${lws_root}/src ${lws_root}/tmp)
  endif()
endif()
file(WRITE ${lws_built_from_file} "${lws_built_from}")

set(lws_install ${lws_root}/install)
set(lws_library ${lws_install}/lib/${CMAKE_STATIC_LIBRARY_PREFIX}websockets${CMAKE_STATIC_LIBRARY_SUFFIX})
ExternalProject_Add(corlan_lws_build
  SOURCE_DIR "${lws_tree}"
  BINARY_DIR ${lws_root}/build
  INSTALL_DIR ${lws_install}
  PREFIX ${lws_root}
  CMAKE_ARGS ${lws_args}
  BUILD_BYPRODUCTS ${lws_library}
  LOG_CONFIGURE ON
  LOG_OUTPUT_ON_FAILURE ON)

# An imported target, so that the linker sees the library before what it needs.
# Its include folder is made now: the build fills it later.
file(MAKE_DIRECTORY ${lws_install}/include)
find_package(Threads REQUIRED)
add_library(corlan_lws_static STATIC IMPORTED GLOBAL)
set_target_properties(corlan_lws_static PROPERTIES IMPORTED_LOCATION ${lws_library})
target_include_directories(corlan_lws_static INTERFACE ${lws_install}/include)
target_link_libraries(corlan_lws_static INTERFACE corlan_agent_openssl corlan_agent_libev Threads::Threads
                                                  ${CMAKE_DL_LIBS})
add_dependencies(corlan_lws_static corlan_lws_build)
target_link_libraries(corlan_lws INTERFACE corlan_lws_static)
set(CORLAN_LWS_VERSION ${lws_version})
# The variables the static library reads on its own, from inside the agent's
# binary: http_proxy and socks_proxy, for its internal "system" vhost (the
# agent's own vhosts set their proxies explicitly).
set(CORLAN_LWS_STATIC_ENV_READS "http_proxy,socks_proxy")
set(CORLAN_LWS_HAS_SOCKS5 ON)
message(STATUS "libwebsockets for the agent: ${lws_version} built from ${CORLAN_LWS_SOURCE} "
               "(static; content sha256 ${lws_hash}, as pinned)")
