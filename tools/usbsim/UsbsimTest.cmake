# usbsim_add_test(NAME <test> TARGET <executable target> [TIMEOUT <seconds>]
#                 [ARGS <arg>...] [ENVIRONMENT <VAR=value>...])
# Registers a ctest test that runs the executable under umockdev-wrapper, so simulated
# USB devices added by usbsim::Testbed are what libusb sees.
find_program(USBSIM_UMOCKDEV_WRAPPER umockdev-wrapper)

function(usbsim_add_test)
  cmake_parse_arguments(UT "" "NAME;TARGET;TIMEOUT" "ARGS;ENVIRONMENT" ${ARGN})
  if(NOT UT_NAME OR NOT UT_TARGET)
    message(FATAL_ERROR "usbsim_add_test needs NAME and TARGET")
  endif()
  if(NOT UT_TIMEOUT)
    set(UT_TIMEOUT 120)
  endif()
  if(NOT USBSIM_UMOCKDEV_WRAPPER)
    message(WARNING "umockdev-wrapper not found: ${UT_NAME} is not registered")
    return()
  endif()
  add_test(NAME ${UT_NAME}
           COMMAND ${USBSIM_UMOCKDEV_WRAPPER} $<TARGET_FILE:${UT_TARGET}> ${UT_ARGS})
  set_tests_properties(${UT_NAME} PROPERTIES
    TIMEOUT ${UT_TIMEOUT}
    ENVIRONMENT "ASAN_OPTIONS=verify_asan_link_order=0;QT_QPA_PLATFORM=offscreen;${UT_ENVIRONMENT}")
endfunction()
