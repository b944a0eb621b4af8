# tovra_add_test(): the one way a test joins the suite.
#
#   tovra_add_test(NAME <area>.<what>
#                  SOURCES <file>... | COMMAND <program> <arg>...
#                  [LIBS <target>...]       linked (PRIVATE)
#                  [DEFINES <NAME=value>...] compile definitions
#                  [DEPENDS <target>...]    built first; the test needs them to exist at all
#                  [USB]                    runs under umockdev-wrapper with the USB stand-in
#                  [NETNS]                  runs in a network namespace of its own
#                  [SERVERS <server>...]    starts these FTP servers: devicesim vsftpd proftpd
#                                           pure-ftpd
#                  [DIST]                   the shipped allow-list and device catalog beside it
#                  [TIMEOUT <seconds>]      default 120
#                  [ENV <VAR=value>...])    added to the common environment
#
# <area> is one of core, app, dfu, ftp, usbsim, e2e, packaging, cli, so that `ctest -R dfu.` picks
# one area. Each test executable gets a folder of its own (<binary dir>/<target>.d), so files it
# reads or writes beside itself are never shared with a test running in parallel. Every test
# runs with TOVRA_TEST_ENV.
#
# A test whose stand-in or server cannot be built here is not registered, with a warning; with
# TOVRA_REQUIRE_STANDINS (./do test) that is a configure error instead, so no test can vanish
# while the suite stays green.

option(TOVRA_REQUIRE_STANDINS "Fail configure when a test's stand-in or FTP server is missing" OFF)

find_program(USBSIM_UMOCKDEV_WRAPPER umockdev-wrapper)

# The environment of every test: no display needed, sanitizer reports with full stacks (so that
# leaks inside Qt's offscreen plugin can be told apart from ours), one suppression file.
# umockdev-wrapper preloads its library before the sanitizer runtime, hence
# verify_asan_link_order=0.
set(TOVRA_TEST_ENV
  "QT_QPA_PLATFORM=offscreen"
  "ASAN_OPTIONS=verify_asan_link_order=0:fast_unwind_on_malloc=0:detect_stack_use_after_return=0"
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp"
  "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")

set(TOVRA_TEST_AREAS core app dfu ftp usbsim e2e packaging cli)

# Why `what` cannot run here (empty when it can). Python is asked once per configure run.
function(tovra_standin_missing what out)
  set(reason "") # not the caller's
  if(what STREQUAL "usb")
    if(NOT TARGET PkgConfig::UMOCKDEV)
      set(reason "umockdev-1.0 (libumockdev-dev) not found")
    elseif(NOT USBSIM_UMOCKDEV_WRAPPER)
      set(reason "umockdev-wrapper (umockdev) not found")
    endif()
  elseif(what STREQUAL "devicesim")
    get_property(known GLOBAL PROPERTY TOVRA_PYFTPDLIB_CHECKED SET)
    if(NOT known)
      execute_process(COMMAND /usr/bin/python3 -c "import pyftpdlib" RESULT_VARIABLE no_pyftpdlib
                      OUTPUT_QUIET ERROR_QUIET)
      set_property(GLOBAL PROPERTY TOVRA_PYFTPDLIB_CHECKED "${no_pyftpdlib}")
    endif()
    get_property(no_pyftpdlib GLOBAL PROPERTY TOVRA_PYFTPDLIB_CHECKED)
    if(no_pyftpdlib)
      set(reason "the network stand-in needs Debian's python3-pyftpdlib for /usr/bin/python3")
    endif()
  elseif(what STREQUAL "vsftpd" OR what STREQUAL "proftpd" OR what STREQUAL "pure-ftpd")
    set(programs "usr/sbin/${what}")
    if(what STREQUAL "pure-ftpd")
      list(APPEND programs usr/bin/pure-pw)
    endif()
    foreach(p ${programs})
      if(NOT EXISTS ${TOVRA_FTP_SERVERS_DIR}/${p})
        list(APPEND reason
             "${TOVRA_FTP_SERVERS_DIR}/${p} is missing (tests/fetch-ftp-servers unpacks it)")
      endif()
    endforeach()
    list(JOIN reason "; " reason)
  else()
    message(FATAL_ERROR "tovra_add_test: unknown server '${what}' "
                        "(devicesim vsftpd proftpd pure-ftpd)")
  endif()
  set(${out} "${reason}" PARENT_SCOPE)
endfunction()

function(tovra_add_test)
  cmake_parse_arguments(T "USB;NETNS;DIST" "NAME;TIMEOUT"
                        "SOURCES;COMMAND;LIBS;DEFINES;DEPENDS;SERVERS;ENV" ${ARGN})
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tovra_add_test(${T_NAME}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_NAME MATCHES "^([a-z0-9]+)\\.[a-z0-9_]+$" OR NOT CMAKE_MATCH_1 IN_LIST TOVRA_TEST_AREAS)
    message(FATAL_ERROR "tovra_add_test: '${T_NAME}' is not <area>.<what> with an area of "
                        "${TOVRA_TEST_AREAS}")
  endif()
  if(DEFINED T_SOURCES AND DEFINED T_COMMAND)
    message(FATAL_ERROR "tovra_add_test(${T_NAME}): SOURCES or COMMAND, not both")
  endif()
  if(NOT DEFINED T_SOURCES AND NOT DEFINED T_COMMAND)
    message(FATAL_ERROR "tovra_add_test(${T_NAME}): needs SOURCES or COMMAND")
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()

  # Stand-ins and servers first: without them the test is left out, loudly.
  set(missing "")
  set(needs ${T_SERVERS})
  if(T_USB)
    list(APPEND needs usb)
  endif()
  foreach(n ${needs})
    tovra_standin_missing(${n} reason)
    if(reason)
      list(APPEND missing "${reason}")
    endif()
  endforeach()
  foreach(d ${T_DEPENDS})
    if(NOT TARGET ${d})
      list(APPEND missing "target ${d} is not built here")
    endif()
  endforeach()
  if(missing)
    list(JOIN missing "; " missing)
    if(TOVRA_REQUIRE_STANDINS)
      message(FATAL_ERROR "Test ${T_NAME} cannot run: ${missing}. Install what ./do deps "
                          "installs, or configure without TOVRA_REQUIRE_STANDINS.")
    endif()
    message(WARNING "Test ${T_NAME} not registered: ${missing}")
    return()
  endif()

  set(command ${T_COMMAND})
  if(DEFINED T_SOURCES)
    string(REPLACE "." "_" target "test_${T_NAME}")
    add_executable(${target} ${T_SOURCES})
    set_property(GLOBAL APPEND PROPERTY TOVRA_TEST_TARGETS ${target})
    set_target_properties(${target} PROPERTIES AUTOMOC ON
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target}.d)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                               ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_definitions(${target} PRIVATE TOVRA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                               ${T_DEFINES})
    target_link_libraries(${target} PRIVATE ${T_LIBS} Qt5::Test)
    if(T_DEPENDS)
      add_dependencies(${target} ${T_DEPENDS})
    endif()
    if(T_USB)
      target_link_libraries(${target} PRIVATE usbsim_fixture)
    endif()
    if("vsftpd" IN_LIST T_SERVERS)
      # Lets vsftpd run chrooted as the user who runs the tests (tests/support/vsftpd_shim.c).
      target_compile_definitions(${target} PRIVATE
                                 TOVRA_VSFTPD_SHIM="$<TARGET_FILE:tovra_vsftpd_shim>")
      add_dependencies(${target} tovra_vsftpd_shim)
    endif()
    if(T_DIST)
      # The program reads its allow-list and device catalog beside its executable.
      configure_file(${PROJECT_SOURCE_DIR}/dist/vid_pid_configuration.txt
                     ${CMAKE_CURRENT_BINARY_DIR}/${target}.d/vid_pid_configuration.txt COPYONLY)
      configure_file(${PROJECT_SOURCE_DIR}/dist/ConfigurationData/controllers_dfu.xml
                     ${CMAKE_CURRENT_BINARY_DIR}/${target}.d/ConfigurationData/controllers_dfu.xml
                     COPYONLY)
    endif()
    set(command $<TARGET_FILE:${target}>)
  endif()
  if(T_USB)
    set(command ${USBSIM_UMOCKDEV_WRAPPER} ${command})
  endif()
  if(T_NETNS)
    # Tests may then bind the device's fixed ports on 127.0.0.x, parallel runs never meet on
    # them, and nothing a test does reaches a real network.
    set(command ${PROJECT_SOURCE_DIR}/tests/isolated-run ${command})
  endif()

  add_test(NAME ${T_NAME} COMMAND ${command})
  set(env ${TOVRA_TEST_ENV} ${T_ENV})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
endfunction()
