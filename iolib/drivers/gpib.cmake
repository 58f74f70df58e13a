# The gpib interface driver: <drivers folder>/gpib.so over the 488 layer, which it loads at
# run time (never linked). Included from this folder's CMakeLists.txt after vorn_add_driver.
vorn_add_driver(gpib ${CMAKE_CURRENT_LIST_DIR}/gpib.cpp)
target_link_libraries(gpib PRIVATE gpib_client)
# The 488 layer must be built beside it for the driver to find it.
add_dependencies(gpib gpib32)

include(${CMAKE_CURRENT_LIST_DIR}/tests/gpib_tests.cmake)
