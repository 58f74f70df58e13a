# Handlers, bus-specific calls and mapping, on a recording driver.
add_library(vorn32_bus_driver STATIC ${CMAKE_CURRENT_LIST_DIR}/bus_driver.cpp)
target_link_libraries(vorn32_bus_driver PUBLIC vorn32_internal)

vorn_add_test(iolib_bus_calls_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_calls_test.cpp
  LIBS vorn32_bus_driver)
