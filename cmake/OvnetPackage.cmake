# Installing and packaging, included at the end of the top-level list once every target exists.
# Components: "tools" (the console programs and the simulator), "monitor" (Sondrel, when it
# is built) and "dev" (headers, libraries, CMake and pkg-config files); each becomes one
# Debian package.

install(TARGETS ovnetcmd ovnetsend ovnetsim DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
# The Wireshark dissector, where Debian's Wireshark and tshark load Lua plugins from.
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/ovnet.lua
  DESTINATION lib/${CMAKE_LIBRARY_ARCHITECTURE}/wireshark/plugins COMPONENT tools)
set(OVNET_COMPONENTS tools dev)
if(TARGET Sondrel)
  install(TARGETS Sondrel DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT monitor)
  list(APPEND OVNET_COMPONENTS monitor)
endif()

# --- ovnet-ops: the operations tools that need OpenSSL. Another tool joins the package with
# install(TARGETS <tool> DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ops).
install(TARGETS ovnetprobe DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT ops)
install(FILES ${PROJECT_SOURCE_DIR}/apps/probe/ovnetprobe.service
  DESTINATION /lib/systemd/system COMPONENT ops)
install(FILES ${PROJECT_SOURCE_DIR}/apps/probe/ovnetprobe.default
  DESTINATION /etc/default RENAME ovnetprobe COMPONENT ops)
# Shipped without passwords; postinst makes it root:ovnetprobe 0640 with a stat override.
install(FILES ${PROJECT_SOURCE_DIR}/apps/probe/ovnetprobe.ini DESTINATION /etc/ovnet COMPONENT ops)
list(APPEND OVNET_COMPONENTS ops)
set(OVNET_PACKAGE_ops ovnet-ops)
set(CPACK_DEBIAN_OPS_PACKAGE_NAME ovnet-ops)
set(CPACK_DEBIAN_OPS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_OPS_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_OPS_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/ops/postinst ${PROJECT_SOURCE_DIR}/packaging/ops/prerm
  ${PROJECT_SOURCE_DIR}/packaging/ops/postrm ${PROJECT_SOURCE_DIR}/packaging/ops/conffiles)
set(CPACK_DEBIAN_OPS_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_OPS_DESCRIPTION "operations tools for the application server
ovnetprobe probes the application server over TCP or the HTTP tunnel: as a
check plugin for Nagios, Icinga and their kin, and as a Prometheus exporter
run as a service. ovnetload drives many concurrent sessions against it and
reports throughput, latency percentiles and errors.")
# --- end of ovnet-ops

# --- python3-ovnet: the Python package (python/CMakeLists.txt installs it as component python).
if(OVNET_BUILD_PYTHON)
  list(APPEND OVNET_COMPONENTS python)
  set(OVNET_PACKAGE_python python3-ovnet)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-ovnet)
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
  # Built for Debian's interpreter: its ABI tag is in the module's name. pytest and Locust are
  # needed only by the plugin and the user class of those names.
  set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3 (>= 3.11), python3 (<< 3.12)")
  set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS "python3-pytest, python3-locust, ovnet-tools")
  set(CPACK_COMPONENT_PYTHON_DESCRIPTION "client library of the application server for Python
The ovnet package: the blocking session, the asynchronous session on asyncio,
requests, answers and field trees with their XML form, a pytest fixture that
starts the simulator, and a Locust user for distributed load tests.")
endif()
# --- end of python3-ovnet

ovnet_install_package()

# Debian's changelog of the packages, compressed as Debian keeps it. Its newest entry must
# be the version being packaged, so a version bump cannot ship last version's changelog.
set(OVNET_DEB_VERSION ${PROJECT_VERSION}-1)
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^ovnet \\(${OVNET_DEB_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_top}\": add an entry "
    "for ${OVNET_DEB_VERSION} at its top.")
endif()
set(changelog_gz ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
  COMMAND sh -c "gzip -9 -n -c '${PROJECT_SOURCE_DIR}/packaging/changelog' > '${changelog_gz}'"
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(deb_changelog ALL DEPENDS ${changelog_gz})

# The README, the copyright file and the changelog go with every package, where Debian keeps
# a package's documents; lintian's overrides go where lintian looks for them.
set(OVNET_PACKAGE_tools ovnet-tools)
set(OVNET_PACKAGE_monitor ovnet-monitor)
set(OVNET_PACKAGE_dev libovnet-dev)
foreach(component IN LISTS OVNET_COMPONENTS)
  set(package ${OVNET_PACKAGE_${component}})
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
    ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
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
set(CPACK_DEBIAN_PACKAGE_RELEASE 1) # as in OVNET_DEB_VERSION above
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME ovnet-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SUGGESTS "wireshark | tshark")
# Each description: the summary line, then the long description in lines of at most 79.
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "console programs of the application server's client
ovnetcmd runs one service of a use case on the application server,
ovnetsend sends one request to a running use case, and ovnetsim simulates
the server for trying them. A Wireshark dissector decodes their frames.")

set(CPACK_DEBIAN_MONITOR_PACKAGE_NAME ovnet-monitor)
set(CPACK_DEBIAN_MONITOR_PACKAGE_SECTION net)
set(CPACK_COMPONENT_MONITOR_DESCRIPTION "connection monitor of the application server
Sondrel probes the application server every 10 seconds over TCP or the
HTTP tunnel and draws the graded response times into a time grid, in a
window or in a terminal.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libovnet-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION "client library of the application server (development files)
Field trees, XML, wire encoding, messages, links and sessions: headers,
static libraries, the CMake package (find_package(ovnet)) and a pkg-config
file.")
get_property(OVNET_DEV_DEPENDS GLOBAL PROPERTY OVNET_DEB_DEPENDS)
list(JOIN OVNET_DEV_DEPENDS ", " CPACK_DEBIAN_DEV_PACKAGE_DEPENDS)

include(CPack)
