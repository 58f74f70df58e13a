# Handlers, bus-specific calls and mapping, on the recording driver.

vorn_add_test(iolib_bus_calls_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_calls_test.cpp
  LIBS vorn32_recording_driver)

vorn_add_test(iolib_intr_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intr_test.cpp
  LIBS vorn32_recording_driver)

vorn_add_test(iolib_intr_race_test LABEL iolib LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intr_race_test.cpp
  LIBS vorn32_recording_driver)

vorn_add_test(iolib_map_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/map_test.cpp
  LIBS vorn32_recording_driver)

# End to end on the simulated bus.
vorn_add_test(iolib_gpib_e2e_test LABEL iolib LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpib_e2e_test.cpp
  LIBS vorn32_internal gpib_client sim_models)
target_compile_definitions(iolib_gpib_e2e_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  GPIB_LIBRARY="$<TARGET_FILE:gpib32>")
add_dependencies(iolib_gpib_e2e_test gpib gpib32)

# The serial calls on the serial driver.
vorn_add_test(iolib_serial_calls_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/serial_calls_test.cpp
  LIBS vorn32_internal)
target_compile_definitions(iolib_serial_calls_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(iolib_serial_calls_test serial)

# Handlers through the real iopen on the programmable test driver.
vorn_add_test(iolib_intr_testdrv_test LABEL iolib LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intr_testdrv_test.cpp
  LIBS vorn32_internal ${CMAKE_DL_LIBS})
target_include_directories(iolib_intr_testdrv_test PRIVATE ${CMAKE_CURRENT_LIST_DIR}/testdriver)
target_compile_definitions(iolib_intr_testdrv_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(iolib_intr_testdrv_test testdrv testdrv_noopt testdrv_noentry)
