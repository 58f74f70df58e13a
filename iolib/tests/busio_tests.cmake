# Handlers, bus-specific calls and mapping, on a recording driver.
add_library(vorn32_bus_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/bus_driver.cpp)
target_link_libraries(vorn32_bus_driver PUBLIC vorn32_internal)

vorn_add_test(iolib_bus_calls_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_calls_test.cpp
  LIBS vorn32_bus_driver)

vorn_add_test(iolib_intr_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intr_test.cpp
  LIBS vorn32_bus_driver)

vorn_add_test(iolib_intr_race_test LABEL iolib LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/intr_race_test.cpp
  LIBS vorn32_bus_driver)

vorn_add_test(iolib_map_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/map_test.cpp
  LIBS vorn32_bus_driver)
