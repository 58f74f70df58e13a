# Every environment variable the product's sources or tools read is named in the root README
# (tests and their helpers read their own, which a user never sets). Checked
# first on a small tree whose README leaves some out, then on this tree.
# Run with -DSOURCE=<tree> -DWORK=<scratch folder>.

# The variables read under `tree` that `readme` does not name, in `out`.
function(unlisted_variables tree readme out)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${tree}
    ${tree}/*.c ${tree}/*.cpp ${tree}/*.h ${tree}/tools/*)
  list(FILTER sources EXCLUDE REGEX "^build|(^|/)(tests|testing|fuzz)/")
  set(read "")
  foreach(source IN LISTS sources)
    file(READ ${tree}/${source} text)
    # A call with the name, a named constant that holds it, or a shell default.
    string(REGEX MATCHALL
      "(getenv|qgetenv|qEnvironmentVariable[A-Za-z]*|env)\\(\"[A-Z][A-Z0-9_]*\"|Variable = \"[A-Z][A-Z0-9_]*\"|\\\${[A-Z][A-Z0-9_]*:-"
      found "${text}")
    foreach(use IN LISTS found)
      string(REGEX REPLACE "^.*[\"{]([A-Z][A-Z0-9_]*).*$" "\\1" name "${use}")
      list(APPEND read ${name})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES read)
  file(READ ${readme} named)
  set(missing "")
  foreach(name IN LISTS read)
    string(FIND "${named}" "`${name}`" at)
    if(at EQUAL -1)
      list(APPEND missing ${name})
    endif()
  endforeach()
  list(SORT missing)
  set(${out} "${missing}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/tree/a/a.cpp
  "const char* f = secure_getenv(\"LISTED_ONE\");\n"
  "auto g = qEnvironmentVariable(\"UNLISTED_CALL\");\n"
  "std::string h = env(\"XDG_LIKE\");\n"
  "inline constexpr const char* kPathVariable = \"UNLISTED_CONSTANT\";\n"
  "const char* not_read = \"LOOKS_LIKE_ONE\";\n")
file(WRITE ${WORK}/tree/b/b.h "auto t = getenv(\"LISTED_TWO\");\n")
file(WRITE ${WORK}/tree/tools/run "dir=\${UNLISTED_SHELL:-/tmp}\necho \$LISTED_ONE\n")
file(WRITE ${WORK}/tree/build/x.cpp "getenv(\"IN_THE_BUILD_TREE\");\n")
file(WRITE ${WORK}/tree/a/tests/t.cpp "qgetenv(\"READ_BY_A_TEST\");\n")
file(WRITE ${WORK}/tree/b/testing/h.cpp "qgetenv(\"READ_BY_A_TEST_HELPER\");\n")
file(WRITE ${WORK}/tree/README.md
  "| `LISTED_ONE` | x |\n| `LISTED_TWO` | y |\n| `XDG_LIKE` | z |\nUNLISTED_CALL without its quotes\n")
unlisted_variables(${WORK}/tree ${WORK}/tree/README.md missing)
file(REMOVE_RECURSE ${WORK})
set(expected "UNLISTED_CALL;UNLISTED_CONSTANT;UNLISTED_SHELL")
if(NOT missing STREQUAL expected)
  message(FATAL_ERROR "the check found \"${missing}\" unlisted, not \"${expected}\"")
endif()

unlisted_variables(${SOURCE} ${SOURCE}/README.md missing)
if(missing)
  message(FATAL_ERROR "variables read but not named in README.md: ${missing}")
endif()
