# Content hash of a libwebsockets source release: SHA-256 over a manifest of the
# tree's regular files, one line "<sha256 of the file>  <path below the top
# folder>" each, sorted by path (byte order). It names the release by what it
# holds, so a GitHub release tarball and a `git archive` of the same tag (which
# differ in compression and tar headers) have the same hash.
#
# By hand (a .tar.gz, a .tar or an unpacked tree):
#   cmake -DSOURCE=libwebsockets-4.5.8.tar.gz -P cmake/lws_content_hash.cmake
# prints "<hash>  <SOURCE>". MANIFEST=<file> also writes the manifest, which
# `sha256sum -c` checks from inside the tree's top folder.
#
# Included by cmake/lws_source.cmake for its functions.

# The tree's links are not followed (some of the examples link to the top folder).
cmake_policy(SET CMP0009 NEW)

# Unpacks archive into an emptied dest and sets out_var to its one top folder.
function(corlan_lws_unpack archive dest out_var)
  file(REMOVE_RECURSE "${dest}")
  file(MAKE_DIRECTORY "${dest}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${archive}" WORKING_DIRECTORY "${dest}"
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "libwebsockets source: cannot unpack ${archive}: ${error}")
  endif()
  file(GLOB entries LIST_DIRECTORIES true RELATIVE "${dest}" "${dest}/*")
  list(REMOVE_ITEM entries pax_global_header)
  list(LENGTH entries count)
  if(NOT count EQUAL 1 OR NOT IS_DIRECTORY "${dest}/${entries}")
    message(FATAL_ERROR "libwebsockets source: ${archive} must hold one top folder, it holds: ${entries}")
  endif()
  set(${out_var} "${dest}/${entries}" PARENT_SCOPE)
endfunction()

# A symbolic link may point only inside the tree: one that leaves it would
# bring content that the hash does not cover.
function(corlan_lws_check_link tree path)
  file(READ_SYMLINK "${tree}/${path}" target)
  get_filename_component(folder "${tree}/${path}" DIRECTORY)
  if(IS_ABSOLUTE "${target}")
    set(resolved "${target}")
  else()
    get_filename_component(resolved "${folder}/${target}" ABSOLUTE)
  endif()
  string(FIND "${resolved}/" "${tree}/" at)
  if(NOT at EQUAL 0)
    message(FATAL_ERROR "libwebsockets source: ${path} links to ${target}, outside the tree")
  endif()
endfunction()

# Sets out_var to the content hash of the unpacked tree; writes the manifest to
# manifest_file unless it is empty.
function(corlan_lws_content_hash tree out_var manifest_file)
  get_filename_component(tree "${tree}" ABSOLUTE)
  if(NOT IS_DIRECTORY "${tree}")
    message(FATAL_ERROR "libwebsockets source: ${tree} is not a folder")
  endif()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(SORT files)
  set(manifest "")
  foreach(path IN LISTS files)
    if(IS_SYMLINK "${tree}/${path}")
      corlan_lws_check_link("${tree}" "${path}")
      continue()
    endif()
    file(SHA256 "${tree}/${path}" file_hash)
    string(APPEND manifest "${file_hash}  ${path}\n")
  endforeach()
  if(manifest STREQUAL "")
    message(FATAL_ERROR "libwebsockets source: ${tree} holds no files")
  endif()
  if(manifest_file)
    file(WRITE "${manifest_file}" "${manifest}")
  endif()
  string(SHA256 hash "${manifest}")
  set(${out_var} "${hash}" PARENT_SCOPE)
endfunction()

# Sets out_var to the content hash of an archive or an unpacked tree; an archive
# is unpacked into scratch, which is removed afterwards.
function(corlan_lws_source_hash source scratch out_var manifest_file)
  if(IS_DIRECTORY "${source}")
    corlan_lws_content_hash("${source}" hash "${manifest_file}")
  else()
    corlan_lws_unpack("${source}" "${scratch}" tree)
    corlan_lws_content_hash("${tree}" hash "${manifest_file}")
    file(REMOVE_RECURSE "${scratch}")
  endif()
  set(${out_var} "${hash}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT SOURCE)
    message(FATAL_ERROR "usage: cmake -DSOURCE=<tarball or folder> [-DMANIFEST=<file>] -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  get_filename_component(SOURCE "${SOURCE}" ABSOLUTE)
  if(NOT EXISTS "${SOURCE}")
    message(FATAL_ERROR "libwebsockets source: ${SOURCE} does not exist")
  endif()
  string(RANDOM LENGTH 8 suffix)
  set(scratch "${CMAKE_CURRENT_BINARY_DIR}/.lws-content-hash-${suffix}")
  corlan_lws_source_hash("${SOURCE}" "${scratch}" hash "${MANIFEST}")
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${hash}  ${SOURCE}")
endif()
