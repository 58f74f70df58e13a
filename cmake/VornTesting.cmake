# vorn_add_test(<name> LABEL <room> SOURCES <files...> [LIBS <libs...>] [ENV <VAR=value...>])
#
# One GoogleTest executable; every test it holds is named "<room>.<Suite>.<Case>" and
# carries the room's label, so `ctest -L <room>` runs one room alone.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

function(vorn_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;ENV;LABELS" ${ARGN})
  if(NOT T_LABEL)
    message(FATAL_ERROR "vorn_add_test(${name}) needs a LABEL")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Labels and environment are lists; passed through gtest_discover_tests they get split,
  # so they are applied after discovery from a generated include file.
  gtest_discover_tests(${name} TEST_PREFIX "${T_LABEL}." TEST_LIST ${name}_TESTS
    DISCOVERY_TIMEOUT 30)
  set(props ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(GENERATE OUTPUT ${props} CONTENT
    "set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS [==[${T_LABEL};${T_LABELS}]==] ENVIRONMENT [==[${T_ENV}]==])\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props})
endfunction()

find_package(Threads REQUIRED)
