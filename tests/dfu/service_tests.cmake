# Tests of the engine's service layer (selection, firmware checks, operations).
set(TOVRA_SERVICE_TEST_HEADERS capture.h dfu_test_files.h engine_callbacks.h fw_images.h
    sim_session.h)

add_executable(tst_dfu_service_info tst_dfu_service_info.cpp ${TOVRA_SERVICE_TEST_HEADERS})
target_link_libraries(tst_dfu_service_info PRIVATE tovra_dfu Qt5::Test)
add_test(NAME tst_dfu_service_info COMMAND tst_dfu_service_info)
set_tests_properties(tst_dfu_service_info PROPERTIES TIMEOUT 60 ENVIRONMENT "${TOVRA_TEST_ENV}")

# The engine reads its allow-list beside the executable: each device test has
# a folder of its own, so that tests running in parallel do not share one.
if(TARGET usbsim_fixture AND COMMAND usbsim_add_test)
  foreach(name tst_dfu_service_select tst_dfu_service_ops tst_dfu_write_safety)
    add_executable(${name} ${name}.cpp ${TOVRA_SERVICE_TEST_HEADERS})
    target_link_libraries(${name} PRIVATE tovra_dfu usbsim_fixture Qt5::Test)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY
                          ${CMAKE_CURRENT_BINARY_DIR}/${name}.d)
    usbsim_add_test(NAME ${name} TARGET ${name} TIMEOUT 180)
  endforeach()
endif()
