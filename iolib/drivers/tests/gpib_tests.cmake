vorn_add_test(drivers_gpib_test LABEL drivers LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpib_test.cpp
  LIBS gpib_client
  ENV VORN_GPIB_CONFIG=${CMAKE_CURRENT_LIST_DIR}/gpib_test.conf)
target_link_libraries(drivers_gpib_test PRIVATE vorn32_headers)
target_compile_definitions(drivers_gpib_test PRIVATE
  GPIB_DRIVER="${VORN_DRIVER_OUTPUT_DIRECTORY}/gpib.so"
  GPIB_LIBRARY="$<TARGET_FILE:gpib32>")
add_dependencies(drivers_gpib_test gpib gpib32)
