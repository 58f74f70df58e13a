# Tests of addresses, iopen and iclose, the driver loader, raw I/O and device control.
# Included from this folder's CMakeLists.txt.

vorn_add_test(iolib_address_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/address_test.cpp
  LIBS vorn32_internal)

# Sessions through the real iopen on the programmable test driver.
function(vorn_add_testdrv_test name)
  vorn_add_test(${name} LABEL iolib ${ARGN} LIBS vorn32_internal ${CMAKE_DL_LIBS})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testdriver)
  target_compile_definitions(${name} PRIVATE
    VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
  add_dependencies(${name} testdrv testdrv_noopt testdrv_noentry)
endfunction()

vorn_add_testdrv_test(iolib_session_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_test.cpp)
vorn_add_testdrv_test(iolib_session_race_test LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_race_test.cpp)

# 41 drivers from one module that offers 41 entry points, copied under 41 names.
add_library(vorn32_many_drivers MODULE ${CMAKE_CURRENT_LIST_DIR}/many_drivers.cpp)
target_link_libraries(vorn32_many_drivers PRIVATE vorn32_headers)
set_target_properties(vorn32_many_drivers PROPERTIES
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
  CXX_VISIBILITY_PRESET hidden)
vorn_add_test(iolib_driver_table_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/driver_table_test.cpp
  LIBS vorn32_internal)
target_compile_definitions(iolib_driver_table_test PRIVATE
  MANY_DRIVERS_SO="$<TARGET_FILE:vorn32_many_drivers>")
add_dependencies(iolib_driver_table_test vorn32_many_drivers)

# End to end on the serial and lan drivers.
vorn_add_test(iolib_transport_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_test.cpp
  LIBS vorn32_internal)
target_compile_definitions(iolib_transport_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(iolib_transport_test serial lan)

# Replies on transports without a message end, against real peers.
vorn_add_test(iolib_reply_end_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/reply_end_test.cpp
  LIBS vorn32_internal)
target_compile_definitions(iolib_reply_end_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(iolib_reply_end_test serial lan)

# A process that exits with test-driver sessions open ends cleanly.
add_executable(iolib_exit_with_open_session ${CMAKE_CURRENT_LIST_DIR}/exit_with_open_session.cpp)
target_link_libraries(iolib_exit_with_open_session PRIVATE vorn32_headers ${CMAKE_DL_LIBS})
target_compile_definitions(iolib_exit_with_open_session PRIVATE
  VORN32_SO="$<TARGET_FILE:vorn32>"
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
set_target_properties(iolib_exit_with_open_session PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_dependencies(iolib_exit_with_open_session vorn32 testdrv)
add_test(NAME iolib.Exit.SessionsLeftOpenCloseWhileTheDriverIsWhole
  COMMAND iolib_exit_with_open_session)
set_tests_properties(iolib.Exit.SessionsLeftOpenCloseWhileTheDriverIsWhole PROPERTIES
  LABELS iolib)

# Out of descriptors at a process's first iopen, on every driver.
vorn_add_test(iolib_resources_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/resources_test.cpp
  LIBS vorn32_internal)
target_compile_definitions(iolib_resources_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}" VORN_GPIB_LIBRARY="$<TARGET_FILE:gpib32>")
add_dependencies(iolib_resources_test serial lan gpib)
