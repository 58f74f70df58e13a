# tools/check-format on small trees that are not git checkouts: a file of each kind it checks is
# found, also with a space in its name, build and hidden folders of any name are left out, a line
# clang-format cannot break is still too long, and a tree with no source fails rather than passing.
# Run with -DSOURCE=<tree> -DWORK=<scratch folder>.

set(bad "int   x;\n")
string(REPEAT "0" 100 zeros)
set(long "int y;  // ${zeros}\n")

# Runs the check on a fresh tree holding `file` with `text`; `expect` is PASS or FAIL.
function(check_case name file text expect)
  set(tree "${WORK}/${name} tree")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  file(COPY ${SOURCE}/.clang-format DESTINATION "${tree}")
  file(WRITE "${tree}/src/good.cpp" "int good;\n")
  if(file)
    file(WRITE "${tree}/${file}" "${text}")
  endif()
  execute_process(COMMAND bash ${SOURCE}/tools/check-format "${tree}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(expect STREQUAL "PASS" AND NOT status EQUAL 0)
    message(SEND_ERROR "${name}: the check failed:\n${out}")
  elseif(expect STREQUAL "FAIL" AND status EQUAL 0)
    message(SEND_ERROR "${name}: the check passed ${file}:\n${out}")
  endif()
endfunction()

foreach(kind c cc cpp cxx h hh hpp hxx inl h.in)
  check_case(kind_${kind} "src/bad.${kind}" "${bad}" FAIL)
endforeach()
check_case(space_in_name "src/a b/bad file.cpp" "${bad}" FAIL)
check_case(long_comment "src/long.h" "${long}" FAIL)
check_case(long_in_off_region "src/off.h" "// clang-format off\n${long}// clang-format on\n" FAIL)
foreach(folder build build-asan build-tsan build-fuzz .cache)
  check_case(skips_${folder} "${folder}/gen/bad.h" "${bad}" PASS)
endforeach()
# A build folder of any other name is known by its cache.
check_case(skips_configured "out/CMakeCache.txt" "" PASS)
set(tree "${WORK}/skips_configured tree")
file(WRITE "${tree}/out/gen.h" "${bad}")
execute_process(COMMAND bash ${SOURCE}/tools/check-format "${tree}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(SEND_ERROR "skips_configured: a file in a configured build folder was checked")
endif()

# No source at all: clang-format would read its standard input and pass.
file(REMOVE_RECURSE "${WORK}/empty")
file(MAKE_DIRECTORY "${WORK}/empty")
execute_process(COMMAND bash ${SOURCE}/tools/check-format "${WORK}/empty" INPUT_FILE /dev/null
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(SEND_ERROR "a tree with no source passed the check")
endif()

# This tree itself.
execute_process(COMMAND bash ${SOURCE}/tools/check-format ${SOURCE}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(SEND_ERROR "this tree fails the check:\n${out}")
endif()
