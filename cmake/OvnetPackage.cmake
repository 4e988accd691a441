# Installing and packaging, included at the end of the top-level list once every target exists.
# Components: "tools" (the console programs and the simulator), "monitor" (Sondrel, when it
# is built) and "dev" (headers, libraries, CMake and pkg-config files); each becomes one
# Debian package.

install(TARGETS ovnetcmd ovnetsend ovnetsim DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
set(OVNET_COMPONENTS tools dev)
if(TARGET Sondrel)
  install(TARGETS Sondrel DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT monitor)
  list(APPEND OVNET_COMPONENTS monitor)
endif()

ovnet_install_package()

# The README goes with every package, where Debian keeps a package's documents.
set(OVNET_PACKAGE_tools ovnet-tools)
set(OVNET_PACKAGE_monitor ovnet-monitor)
set(OVNET_PACKAGE_dev libovnet-dev)
foreach(component IN LISTS OVNET_COMPONENTS)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${OVNET_PACKAGE_${component}}
    COMPONENT ${component})
endforeach()

# Debian packages: make package (or cpack in the build directory) writes
# build/packages/<package>_<version>-1_<arch>.deb.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ovnet)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ovnet developers <ovnet@example.org>")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${OVNET_COMPONENTS})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ovnet-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
# Each description: the summary line, then the long description.
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "console programs of the application server's client
ovnetcmd runs one service of a use case on the application server, ovnetsend sends one \
request to a running use case, and ovnetsim simulates the server for trying them.")

set(CPACK_DEBIAN_MONITOR_PACKAGE_NAME ovnet-monitor)
set(CPACK_DEBIAN_MONITOR_PACKAGE_SECTION net)
set(CPACK_COMPONENT_MONITOR_DESCRIPTION "connection monitor of the application server
Sondrel probes the application server every 10 seconds over TCP or the HTTP tunnel and \
draws the graded response times into a time grid, in a window or in a terminal.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libovnet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library of the application server (development files)
Field trees, XML, wire encoding, messages, links and sessions: headers, static libraries, \
the CMake package (find_package(ovnet)) and a pkg-config file.")
get_property(OVNET_DEV_DEPENDS GLOBAL PROPERTY OVNET_DEB_DEPENDS)
list(JOIN OVNET_DEV_DEPENDS ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)

# A component's description with its long part filled to lines Debian takes (80 columns,
# with the space CPack puts before each); the summary stays the first line.
function(_ovnet_fill_description var)
  string(FIND "${${var}}" "\n" end)
  if(end EQUAL -1)
    return()
  endif()
  string(SUBSTRING "${${var}}" 0 ${end} filled)
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${${var}}" ${end} -1 body)
  string(STRIP "${body}" body)
  string(REGEX REPLACE "[ \n]+" ";" words "${body}")
  set(line "")
  foreach(word IN LISTS words)
    string(LENGTH "${line} ${word}" length)
    if(line STREQUAL "")
      set(line "${word}")
    elseif(length GREATER 79)
      string(APPEND filled "\n${line}")
      set(line "${word}")
    else()
      string(APPEND line " ${word}")
    endif()
  endforeach()
  string(APPEND filled "\n${line}")
  set(${var} "${filled}" PARENT_SCOPE)
endfunction()

# What Debian asks of every package, whichever components exist by now: the copyright file
# and the Debian changelog (compressed to the byte, without a time stamp) in its document
# directory. Its newest entry is the packages' version (scripts/ci-package checks it).
# Lintian overrides, each with its reason: packaging/lintian-overrides for every package,
# then packaging/<package>.lintian-overrides for that one.
set(OVNET_DEB_CHANGELOG ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${OVNET_DEB_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog
    ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  COMMAND gzip -9nf ${PROJECT_BINARY_DIR}/packaging/changelog.Debian
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  COMMENT "Compressing the Debian changelog" VERBATIM)
add_custom_target(ovnet_deb_changelog ALL DEPENDS ${OVNET_DEB_CHANGELOG})
foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  if(NOT package)
    message(FATAL_ERROR "component ${component} has no CPACK_DEBIAN_${upper}_PACKAGE_NAME")
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${OVNET_DEB_CHANGELOG}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  set(overrides "")
  foreach(file lintian-overrides ${package}.lintian-overrides)
    if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/${file})
      file(READ ${PROJECT_SOURCE_DIR}/packaging/${file} text)
      string(APPEND overrides "${text}")
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
      ${PROJECT_SOURCE_DIR}/packaging/${file})
  endforeach()
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/overrides/${package} "${overrides}")
  install(FILES ${PROJECT_BINARY_DIR}/packaging/overrides/${package}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component})
  _ovnet_fill_description(CPACK_COMPONENT_${upper}_DESCRIPTION)
endforeach()

include(CPack)
