# Installing the libraries for other programs: each exported library registers itself here
# (ovnet_library ... EXPORT <name>), and ovnet_install_package() at the end of the top-level
# list writes the CMake package, the umbrella target ovnet::ovnet and the pkg-config file
# from what was registered.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(OVNET_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/ovnet)
set(OVNET_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/ovnet)
if(BUILD_SHARED_LIBS AND NOT CMAKE_INSTALL_RPATH)
  # Installed programs find the shared libraries beside them wherever the prefix is.
  set(CMAKE_INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()

# Make target an installed library exported as ovnet::<name>. HEADERS are the public headers a
# caller needs (installed under include/ovnet/); PACKAGES are find_package() names the
# installed package must find again for it; PKG_REQUIRES are pkg-config modules its users
# need at link time; PKG_LIBS are extra link flags for the pkg-config file; DEB_DEPENDS are
# the Debian packages libovnet-dev needs for it (what a static link of it takes).
#
# ASIO_INTERFACE is for a library with Asio in its interface: Asio keeps per-thread state
# (the handler call stack) and service ids in template statics that must be one copy per
# process, so the library exports Asio's symbols as well, for the program's copy to interpose.
function(ovnet_export_library target)
  cmake_parse_arguments(ARG "ASIO_INTERFACE" "NAME"
    "HEADERS;PACKAGES;PKG_REQUIRES;PKG_LIBS;DEB_DEPENDS" ${ARGN})
  set_target_properties(${target} PROPERTIES
    EXPORT_NAME ${ARG_NAME}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    POSITION_INDEPENDENT_CODE ON)
  set(map ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ovnet.map)
  if(ARG_ASIO_INTERFACE)
    set_target_properties(${target} PROPERTIES
      CXX_VISIBILITY_PRESET default
      VISIBILITY_INLINES_HIDDEN OFF)
    set(map ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/ovnet_asio.map)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    target_link_options(${target} PRIVATE -Wl,--version-script=${map})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
  endif()
  if(PROJECT_VERSION)
    # Before 1.0 a minor version may break the interface.
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  endif()
  if(NOT TARGET ovnet::${ARG_NAME})
    add_library(ovnet::${ARG_NAME} ALIAS ${target})
  endif()
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  install(TARGETS ${target} EXPORT ovnetTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT tools NAMELINK_COMPONENT dev
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(FILES ${ARG_HEADERS} DESTINATION ${OVNET_INSTALL_INCLUDEDIR} COMPONENT dev)
  set_property(GLOBAL APPEND PROPERTY OVNET_EXPORTED ${target})
  set_property(GLOBAL APPEND PROPERTY OVNET_PACKAGES ${ARG_PACKAGES})
  set_property(GLOBAL APPEND PROPERTY OVNET_PKG_REQUIRES ${ARG_PKG_REQUIRES})
  set_property(GLOBAL APPEND PROPERTY OVNET_PKG_LIBS ${ARG_PKG_LIBS})
  set_property(GLOBAL APPEND PROPERTY OVNET_DEB_DEPENDS ${ARG_DEB_DEPENDS})
endfunction()

# The exported libraries ordered for a static link line: each before the ones it uses.
function(_ovnet_link_order out)
  get_property(remaining GLOBAL PROPERTY OVNET_EXPORTED)
  set(order "")
  while(remaining)
    set(picked "")
    foreach(lib IN LISTS remaining)
      set(used FALSE)
      foreach(other IN LISTS remaining)
        get_target_property(deps ${other} LINK_LIBRARIES)
        if(lib IN_LIST deps OR "ovnet::${lib}" IN_LIST deps)
          set(used TRUE)
        endif()
      endforeach()
      if(NOT used)
        set(picked ${lib})
        break()
      endif()
    endforeach()
    if(NOT picked)
      message(FATAL_ERROR "ovnet libraries depend on each other in a cycle: ${remaining}")
    endif()
    list(APPEND order ${picked})
    list(REMOVE_ITEM remaining ${picked})
  endwhile()
  set(${out} ${order} PARENT_SCOPE)
endfunction()

# The umbrella target, the CMake package files and the pkg-config file.
function(ovnet_install_package)
  _ovnet_link_order(libs)
  add_library(ovnet_all INTERFACE)
  add_library(ovnet::ovnet ALIAS ovnet_all)
  set_target_properties(ovnet_all PROPERTIES EXPORT_NAME ovnet)
  target_link_libraries(ovnet_all INTERFACE ${libs})
  install(TARGETS ovnet_all EXPORT ovnetTargets)
  install(EXPORT ovnetTargets NAMESPACE ovnet:: DESTINATION ${OVNET_INSTALL_CMAKEDIR}
    COMPONENT dev)

  get_property(packages GLOBAL PROPERTY OVNET_PACKAGES)
  list(REMOVE_DUPLICATES packages)
  set(OVNET_FIND_DEPENDENCIES "")
  foreach(p IN LISTS packages)
    string(APPEND OVNET_FIND_DEPENDENCIES "find_dependency(${p})\n")
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/ovnetConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ovnetConfig.cmake INSTALL_DESTINATION ${OVNET_INSTALL_CMAKEDIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/ovnetConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/ovnetConfig.cmake
    ${PROJECT_BINARY_DIR}/ovnetConfigVersion.cmake
    DESTINATION ${OVNET_INSTALL_CMAKEDIR} COMPONENT dev)

  # A static library needs its users to link what it uses; a shared one brings it along.
  set(OVNET_PC_LIBS "")
  foreach(lib IN LISTS libs)
    get_target_property(name ${lib} OUTPUT_NAME)
    if(NOT name)
      set(name ${lib})
    endif()
    string(APPEND OVNET_PC_LIBS " -l${name}")
  endforeach()
  get_property(pc_requires GLOBAL PROPERTY OVNET_PKG_REQUIRES)
  get_property(pc_libs GLOBAL PROPERTY OVNET_PKG_LIBS)
  list(REMOVE_DUPLICATES pc_requires)
  list(REMOVE_DUPLICATES pc_libs)
  list(JOIN pc_requires ", " pc_requires)
  list(JOIN pc_libs " " pc_libs)
  if(BUILD_SHARED_LIBS)
    set(OVNET_PC_REQUIRES "")
    set(OVNET_PC_REQUIRES_PRIVATE "${pc_requires}")
    set(OVNET_PC_LIBS_PRIVATE "${pc_libs}")
  else()
    set(OVNET_PC_REQUIRES "${pc_requires}")
    set(OVNET_PC_REQUIRES_PRIVATE "")
    string(APPEND OVNET_PC_LIBS " ${pc_libs}")
    set(OVNET_PC_LIBS_PRIVATE "")
  endif()
  file(RELATIVE_PATH OVNET_PC_UP /root/${CMAKE_INSTALL_LIBDIR}/pkgconfig /root)
  string(REGEX REPLACE "/$" "" OVNET_PC_UP ${OVNET_PC_UP})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/ovnet.pc.in ${PROJECT_BINARY_DIR}/ovnet.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/ovnet.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endfunction()
