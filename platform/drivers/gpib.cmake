# The gpib interface driver: <drivers folder>/gpib.so over the 488 layer, which it loads at
# run time (never linked).
add_library(gpib MODULE ${CMAKE_CURRENT_LIST_DIR}/gpib.cpp)
target_include_directories(gpib PRIVATE ${PROJECT_SOURCE_DIR}/iolib/include)
target_link_libraries(gpib PRIVATE gpib_api Threads::Threads)
set(gpib_exports ${CMAKE_CURRENT_BINARY_DIR}/gpib.exports)
file(WRITE ${gpib_exports} "{ global: gpib_getentry; local: *; };\n")
target_link_options(gpib PRIVATE -Wl,--version-script=${gpib_exports})
set_property(TARGET gpib APPEND PROPERTY LINK_DEPENDS ${gpib_exports})
set_target_properties(gpib PROPERTIES
  PREFIX ""
  LIBRARY_OUTPUT_DIRECTORY ${VORN_DRIVER_OUTPUT_DIRECTORY}
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# The 488 layer must be built beside it for the driver to find it.
add_dependencies(gpib gpib32)

include(${CMAKE_CURRENT_LIST_DIR}/tests/gpib_tests.cmake)
