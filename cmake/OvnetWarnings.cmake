include(${CMAKE_CURRENT_LIST_DIR}/OvnetInstall.cmake)

# One place for the warning flags every target of ours uses.
function(ovnet_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(OVNET_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# A library of ours: C++20, warnings, an ovnet:: alias. With EXPORT <name> it is installed
# for other programs as ovnet::<name> (static, or shared with BUILD_SHARED_LIBS; see
# OvnetInstall.cmake for ASIO_INTERFACE, HEADERS, PACKAGES, PKG_REQUIRES, PKG_LIBS, DEB_DEPENDS);
# without, it is a static part of our own programs.
function(ovnet_library name)
  cmake_parse_arguments(ARG "ASIO_INTERFACE" "EXPORT"
    "SOURCES;DEPS;HEADERS;PACKAGES;PKG_REQUIRES;PKG_LIBS;DEB_DEPENDS" ${ARGN})
  if(ARG_EXPORT)
    add_library(${name} ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  add_library(ovnet::${name} ALIAS ${name})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}>)
  target_compile_features(${name} PUBLIC cxx_std_20)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  # The node pool frees with the sized operator delete, which clang leaves off by default.
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(${name} PUBLIC -fsized-deallocation)
  endif()
  ovnet_set_warnings(${name})
  if(ARG_EXPORT)
    set(asio "")
    if(ARG_ASIO_INTERFACE)
      set(asio ASIO_INTERFACE)
    endif()
    ovnet_export_library(${name} ${asio} NAME ${ARG_EXPORT} HEADERS ${ARG_HEADERS}
      PACKAGES ${ARG_PACKAGES} PKG_REQUIRES ${ARG_PKG_REQUIRES} PKG_LIBS ${ARG_PKG_LIBS}
      DEB_DEPENDS ${ARG_DEB_DEPENDS})
  endif()
endfunction()

# A GoogleTest suite registered with CTest.
function(ovnet_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  ovnet_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "OVNET_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
endfunction()

# A console program or the simulator. Loading the shared C++ runtime costs about as much
# as a whole run against a local server, so it is linked in (glibc stays shared: its name
# resolution needs it). Our libraries are static, so only one C++ runtime is ever in the
# process. Sanitizer builds keep the shared runtime their interceptors expect.
function(ovnet_program target)
  ovnet_set_warnings(${target})
  # With shared libraries of ours the program would hold two C++ runtimes: keep it shared.
  if(OVNET_STATIC_CXX_RUNTIME AND NOT BUILD_SHARED_LIBS)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
