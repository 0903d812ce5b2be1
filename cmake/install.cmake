# Installation and the Debian packages. Components: "agent" (the default:
# corlan-client, its man page, systemd unit and example settings) and
# "devcloud" (corlan-devcloud, the local stand-in for the cloud).
#   cmake --install build [--prefix DIR] [--component agent|devcloud]
#   (cd build && cpack -G DEB)  -> corlan-client_<v>_<arch>.deb, corlan-devcloud_<v>_<arch>.deb
include(GNUInstallDirs)

set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME agent)
set(CORLAN_PACKAGE_CONTACT "Corlan Client developers <corlan-client@localhost>"
    CACHE STRING "Maintainer field of the Debian packages")

install(TARGETS corlan-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT agent)
install(FILES ${PROJECT_SOURCE_DIR}/docs/corlan-client.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT agent)
install(TARGETS corlan-devcloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT devcloud)

# The unit names the installed binary and the settings file, so both paths are
# decided at install time from the prefix actually used (a `cmake --install
# --prefix`, or /usr for the package): /etc for the prefixes / and /usr, as
# GNUInstallDirs does, <prefix>/etc otherwise. The settings file holds secrets:
# mode 0600.
install(CODE "
  set(corlan_prefix \"\${CMAKE_INSTALL_PREFIX}\")
  if(corlan_prefix MATCHES \"^/(usr/?)?$\")
    set(corlan_sysconfdir /etc)
  else()
    set(corlan_sysconfdir \"\${corlan_prefix}/${CMAKE_INSTALL_SYSCONFDIR}\")
  endif()
  set(CORLAN_BINDIR \"\${corlan_prefix}/${CMAKE_INSTALL_BINDIR}\")
  set(CORLAN_ENV_FILE \"\${corlan_sysconfdir}/corlan/corlan-client.env\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/corlan-client.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/corlan-client.service\" @ONLY)
  file(INSTALL DESTINATION \"\${corlan_prefix}/lib/systemd/system\" TYPE FILE
       FILES \"${PROJECT_BINARY_DIR}/packaging/corlan-client.service\")
  file(INSTALL DESTINATION \"\${corlan_sysconfdir}/corlan\" TYPE FILE
       PERMISSIONS OWNER_READ OWNER_WRITE
       FILES \"${PROJECT_SOURCE_DIR}/packaging/corlan-client.env\")
" COMPONENT agent)

# Debian packages, one per component, with their library dependencies from
# dpkg-shlibdeps. The settings file is a conffile: an edited copy survives
# upgrades and removal, and goes with a purge.
file(WRITE ${PROJECT_BINARY_DIR}/packaging/conffiles "/etc/corlan/corlan-client.env\n")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corlan-client)
set(CPACK_PACKAGE_VENDOR "Corlan")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${CORLAN_PACKAGE_CONTACT}")
# Installed with DESTDIR into the package root and the prefix /usr, whatever
# prefix the build tree was configured with: /etc/corlan then lands in the
# package, and the unit names /usr/bin/corlan-client.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL agent devcloud)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_AGENT_PACKAGE_NAME corlan-client)
set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "Tunnel agent that carries a cloud proxy's connections to local services\nFor devices behind NAT: obtains an access token, opens one WebSocket to the\ncloud proxy and carries the proxy's multiplexed TCP connections to local\nservices, with flow control. Runs as a systemd service with readiness\nnotification and a status file.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/packaging/conffiles)
# The library loads its libev plugin at run time: dpkg-shlibdeps cannot see it.
# An agent on the static source build has libev built in.
if(NOT CORLAN_LWS_SOURCE)
  set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "libwebsockets-evlib-ev")
endif()
set(CPACK_DEBIAN_DEVCLOUD_PACKAGE_DEPENDS "libwebsockets-evlib-ev")
set(CPACK_DEBIAN_DEVCLOUD_PACKAGE_NAME corlan-devcloud)
set(CPACK_DEBIAN_DEVCLOUD_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_DEVCLOUD_DESCRIPTION
    "Local stand-in for the cloud side of corlan-client\nThe token service, the proxy API and the tunnel proxy on one port, with a\ncontrol interface, for development and tests of corlan-client.")
include(CPack)
