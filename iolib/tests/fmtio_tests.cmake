# Tests of the formatted-I/O calls and the buffer calls. Included from this folder's
# CMakeLists.txt.

vorn_add_test(iolib_fmtio_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fmtio_test.cpp
  LIBS vorn32_recording_driver)

# C callers: a C program against the shared library and its public header alone.
add_executable(iolib_c_interface_test ${CMAKE_CURRENT_LIST_DIR}/c_interface_test.c)
set_target_properties(iolib_c_interface_test PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
target_compile_options(iolib_c_interface_test PRIVATE -Wall -Wextra -pedantic)
target_link_libraries(iolib_c_interface_test PRIVATE vorn32)
if(VORN_SANITIZE)
  # A sanitized C++ library needs the sanitizers' C++ runtime, which only the C++ driver links.
  set_target_properties(iolib_c_interface_test PROPERTIES LINKER_LANGUAGE CXX)
endif()
add_test(NAME iolib.CInterface.VariadicCallsTakeTheCTypes COMMAND iolib_c_interface_test)
set_tests_properties(iolib.CInterface.VariadicCallsTakeTheCTypes PROPERTIES
  LABELS iolib ENVIRONMENT LC_ALL=C)
# Numbers keep their "." in a locale with a decimal comma.
add_test(NAME iolib.CInterface.VariadicCallsInAGermanLocale
  COMMAND iolib_c_interface_test --expect-comma)
set_tests_properties(iolib.CInterface.VariadicCallsInAGermanLocale PROPERTIES
  LABELS iolib ENVIRONMENT LC_ALL=de_DE.UTF-8 SKIP_RETURN_CODE 77)

vorn_add_test(iolib_fmtio_race_test LABEL iolib LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fmtio_race_test.cpp
  LIBS vorn32_recording_driver)

# End to end over the lan driver to instsim.
vorn_add_test(iolib_fmtio_lan_test LABEL iolib LABELS concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fmtio_lan_test.cpp
  LIBS vorn32_internal sim_testing)
target_compile_definitions(iolib_fmtio_lan_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}")
add_dependencies(iolib_fmtio_lan_test lan)
