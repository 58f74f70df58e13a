# Every environment variable the product's sources or tools read is named in the root README
# (tests and their helpers read their own, which a user never sets): by a call with the name or
# a constant holding it, the process environment by name, or a shell script's $NAME it does not
# set. Checked
# first on a small tree whose README leaves some out, then on this tree.
# Run with -DSOURCE=<tree> -DWORK=<scratch folder>.

# The variables read under `tree` that `readme` does not name, in `out`.
function(unlisted_variables tree readme out)
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${tree}
    ${tree}/*.c ${tree}/*.cpp ${tree}/*.h ${tree}/*.sh ${tree}/tools/*)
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
    # A call with a constant of any name, or the process environment's value by name.
    string(REGEX MATCHALL "(getenv|qgetenv|qEnvironmentVariable[A-Za-z]*|env)\\([A-Za-z_][A-Za-z0-9_]*\\)"
      calls "${text}")
    foreach(call IN LISTS calls)
      string(REGEX REPLACE "^.*\\(([A-Za-z_0-9]+)\\)$" "\\1" constant "${call}")
      if(text MATCHES "[^A-Za-z0-9_]${constant}(\\[\\])? = \"([A-Z][A-Z0-9_]*)\"")
        list(APPEND read ${CMAKE_MATCH_2})
      endif()
    endforeach()
    string(REGEX MATCHALL "[Ee]nvironment\\(\\)\\.value\\(\"[A-Z][A-Z0-9_]*\"" found "${text}")
    foreach(use IN LISTS found)
      string(REGEX REPLACE "^.*\"([A-Z][A-Z0-9_]*)\"$" "\\1" name "${use}")
      list(APPEND read ${name})
    endforeach()
    # A shell script's $NAME that the script does not set itself.
    if(NOT source MATCHES "\\.(c|cpp|h)$")
      string(REGEX MATCHALL "\\$[{]?[A-Z][A-Z0-9_]*[^A-Za-z0-9_]" found "${text}")
      foreach(use IN LISTS found)
        string(REGEX REPLACE "^\\$[{]?([A-Z][A-Z0-9_]*).*$" "\\1" name "${use}")
        if(NOT text MATCHES "(^|[ \t\n;])(export )?${name}=")
          list(APPEND read ${name})
        endif()
      endforeach()
    endif()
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
file(WRITE ${WORK}/tree/tools/run "dir=\${UNLISTED_SHELL:-/tmp}\necho \$LISTED_ONE\n"
  "[ -n \"\$UNLISTED_BARE\" ] && echo \${UNLISTED_BRACED}\nexport OWN=1\necho \$OWN \${OWN}\n"
  "dpkg-query -f='\${Status}'\n")
file(WRITE ${WORK}/tree/sim/launch.sh "cd \"\$UNLISTED_SCRIPT\"\n")
file(WRITE ${WORK}/tree/c/c.cpp
  "constexpr char kFolder[] = \"UNLISTED_BY_CONSTANT\";\nauto d = secure_getenv(kFolder);\n"
  "auto e = QProcessEnvironment::systemEnvironment().value(\"UNLISTED_PROCESS\");\n")
file(WRITE ${WORK}/tree/build/x.cpp "getenv(\"IN_THE_BUILD_TREE\");\n")
file(WRITE ${WORK}/tree/a/tests/t.cpp "qgetenv(\"READ_BY_A_TEST\");\n")
file(WRITE ${WORK}/tree/b/testing/h.cpp "qgetenv(\"READ_BY_A_TEST_HELPER\");\n")
file(WRITE ${WORK}/tree/README.md
  "| `LISTED_ONE` | x |\n| `LISTED_TWO` | y |\n| `XDG_LIKE` | z |\nUNLISTED_CALL without its quotes\n")
unlisted_variables(${WORK}/tree ${WORK}/tree/README.md missing)
file(REMOVE_RECURSE ${WORK})
set(expected "UNLISTED_BARE;UNLISTED_BRACED;UNLISTED_BY_CONSTANT;UNLISTED_CALL;UNLISTED_CONSTANT;UNLISTED_PROCESS;UNLISTED_SCRIPT;UNLISTED_SHELL")
if(NOT missing STREQUAL expected)
  message(FATAL_ERROR "the check found \"${missing}\" unlisted, not \"${expected}\"")
endif()

unlisted_variables(${SOURCE} ${SOURCE}/README.md missing)
if(missing)
  message(FATAL_ERROR "variables read but not named in README.md: ${missing}")
endif()
