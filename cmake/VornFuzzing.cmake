# vorn_add_fuzzer(<name> SOURCES <files...> [LIBS <libs...>] [SEEDS <files or folders...>]
#                 [DICT <file>])
#
# A libFuzzer harness of a parser of outside input. With VORN_FUZZ (clang; tools/fuzz sets it
# up) it is a fuzzer in <build>/fuzz/, listed with its seeds and dictionary in
# <build>/fuzz/targets.txt for tools/fuzz to run. In every other build it is a test that feeds
# its seeds to the harness once, so each harness keeps building and its seeds keep passing.
option(VORN_FUZZ "Build the libFuzzer harnesses (clang)" OFF)
set(VORN_FUZZ_MANIFEST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
set_property(GLOBAL PROPERTY VORN_FUZZ_MANIFEST_TEXT "")
# Written once every room has added its harnesses.
function(vorn_write_fuzz_manifest)
  get_property(text GLOBAL PROPERTY VORN_FUZZ_MANIFEST_TEXT)
  vorn_write_file(${VORN_FUZZ_MANIFEST} "${text}")
endfunction()
cmake_language(DEFER CALL vorn_write_fuzz_manifest)
if(VORN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORN_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_custom_target(fuzzers)
endif()

function(vorn_add_fuzzer name)
  cmake_parse_arguments(F "" "DICT" "SOURCES;LIBS;SEEDS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  if(VORN_FUZZ)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzzers ${name})
    string(JOIN "," seeds ${F_SEEDS})
    set_property(GLOBAL APPEND_STRING PROPERTY VORN_FUZZ_MANIFEST_TEXT
      "${name}|${CMAKE_BINARY_DIR}/fuzz/${name}|${seeds}|${F_DICT}\n")
  else()
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/fuzz_seed_main.cpp)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    string(REGEX MATCH "^[a-z]+" room ${name})
    add_test(NAME ${room}.Fuzz.${name}Seeds COMMAND ${name} ${F_SEEDS})
    set_tests_properties(${room}.Fuzz.${name}Seeds PROPERTIES LABELS ${room})
  endif()
endfunction()
