# Configures two rooms where the first listed reaches the second (a link, an added dependency,
# an include directory in its folder, its objects; plain, through generator expressions, an
# alias or a symbolic link) and expects the configuration to stop naming both; then a room's
# test helpers in more than one target or under another name than <room>_testing; then
# statements that reach no later room, which configure in either order; then every statement
# with the rooms in the right order, which configures.
# Run with -DSOURCE=<tree> -DWORK=<scratch folder>.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/tree/lower/CMakeLists.txt
  "add_library(lower_lib STATIC lower.c)\nadd_library(lower::lib ALIAS lower_lib)\n"
  "add_library(lower_objects OBJECT lower.c)\n")
file(WRITE ${WORK}/tree/lower/lower.c "int lower(void) { return 0; }\n")
file(WRITE ${WORK}/tree/lower/include/lower.h "int lower(void);\n")
file(WRITE ${WORK}/tree/upper/CMakeLists.txt "add_subdirectory(tests)\n")
file(WRITE ${WORK}/tree/upper/tests/upper.c "int upper(void) { return 1; }\n")
file(CREATE_LINK ../../lower ${WORK}/tree/upper/tests/lower_link SYMBOLIC)
file(WRITE ${WORK}/tree/upper/testing/helper.c "int helper(void) { return 2; }\n")

function(configure_rooms rooms statement result_var err_var)
  list(JOIN rooms " " listed)
  file(WRITE ${WORK}/tree/upper/tests/CMakeLists.txt
    "add_library(upper_lib STATIC upper.c)\n${statement}\n")
  file(WRITE ${WORK}/tree/CMakeLists.txt
    "cmake_minimum_required(VERSION 3.25)\nproject(rooms C)\n"
    "list(APPEND CMAKE_MODULE_PATH ${SOURCE}/cmake)\ninclude(VornRooms)\n"
    "foreach(room ${listed})\n  add_subdirectory(\${room})\nendforeach()\n"
    "vorn_check_room_order(${listed})\n")
  file(REMOVE_RECURSE ${WORK}/build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${WORK}/tree -B ${WORK}/build -G Ninja
    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE err)
  string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
  set(${result_var} ${result} PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
endfunction()

# Each case: a statement of upper/tests, then what the message must say.
set(reaching
  "target_link_libraries(upper_lib PRIVATE lower_lib)"
  "upper_lib \\(room upper\\) links lower_lib of the room lower"
  "target_link_libraries(upper_lib INTERFACE $<LINK_ONLY:lower_lib>)"
  "upper_lib \\(room upper\\) links lower_lib of the room lower"
  "add_dependencies(upper_lib lower_lib)"
  "upper_lib \\(room upper\\) depends on lower_lib of the room lower"
  "target_include_directories(upper_lib PRIVATE \${CMAKE_SOURCE_DIR}/lower/include)"
  "upper_lib \\(room upper\\) includes [^ ]*/lower/include of the room lower"
  "target_include_directories(upper_lib PRIVATE ../../lower)"
  "upper_lib \\(room upper\\) includes [^ ]*/lower of the room lower"
  "target_include_directories(upper_lib INTERFACE $<BUILD_INTERFACE:\${CMAKE_SOURCE_DIR}/lower>)"
  "upper_lib \\(room upper\\) includes [^ ]*/lower of the room lower"
  "target_link_libraries(upper_lib PRIVATE $<$<CONFIG:Debug>:lower_lib>)"
  "upper_lib \\(room upper\\) links lower_lib of the room lower"
  "add_library(upper_whole SHARED upper.c)
target_link_libraries(upper_whole PRIVATE $<LINK_LIBRARY:WHOLE_ARCHIVE,lower_lib>)"
  "upper_whole \\(room upper\\) links lower_lib of the room lower"
  "target_link_libraries(upper_lib PRIVATE lower::lib)"
  "upper_lib \\(room upper\\) links lower_lib of the room lower"
  "add_library(upper_face INTERFACE)\ntarget_link_libraries(upper_face INTERFACE lower_lib)"
  "upper_face \\(room upper\\) links lower_lib of the room lower"
  "target_sources(upper_lib PRIVATE $<TARGET_OBJECTS:lower_objects>)"
  "upper_lib \\(room upper\\) compiles lower_objects of the room lower"
  "target_include_directories(upper_lib PRIVATE $<$<CONFIG:Debug>:\${CMAKE_SOURCE_DIR}/lower>)"
  "upper_lib \\(room upper\\) includes [^ ]*/lower of the room lower"
  "target_include_directories(upper_lib PRIVATE lower_link/include)"
  "upper_lib \\(room upper\\) includes [^ ]*/lower_link/include of the room lower"
)
# Another room's source files compiled by path stop the configuration in either order.
set(by_path
  "target_sources(upper_lib PRIVATE ../../lower/lower.c)"
  "upper_lib \\(room upper\\) compiles [^ ]*/lower/lower.c of the room lower"
  "target_sources(upper_lib PRIVATE lower_link/lower.c)"
  "upper_lib \\(room upper\\) compiles [^ ]*/lower_link/lower.c of the room lower"
)
# A room's testing/ folder taken by a second target, or by one not named <room>_testing.
set(helpers
  "add_library(upper_testing STATIC ../testing/helper.c)
add_library(upper_more OBJECT ../testing/helper.c)"
  "upper_testing, upper_more of the room upper take its testing/ folder"
  "add_library(upper_helpers INTERFACE)
target_include_directories(upper_helpers INTERFACE ../testing)"
  "upper_helpers of the room upper take its testing/ folder"
)
# Statements that reach no room listed later: its own folder, a folder whose name only starts
# with a room's name, a folder outside the tree.
set(staying
  "target_include_directories(upper_lib PRIVATE \${CMAKE_SOURCE_DIR}/upper/include .)"
  "target_include_directories(upper_lib PRIVATE \${CMAKE_SOURCE_DIR}/lowerish)"
  "target_include_directories(upper_lib PRIVATE /usr/include)"
  "target_include_directories(upper_lib PRIVATE $<BUILD_INTERFACE:\${CMAKE_SOURCE_DIR}/upper>)"
  "add_library(upper_testing STATIC ../testing/helper.c)
target_include_directories(upper_testing PUBLIC ../testing)"
)

set(statements "")
while(reaching)
  list(POP_FRONT reaching statement expected)
  string(APPEND statements "${statement}\n")
  configure_rooms("upper;lower" "${statement}" result err)
  if(result EQUAL 0)
    message(FATAL_ERROR "a room reaching a later room configured: ${statement}")
  endif()
  if(NOT err MATCHES "${expected}")
    message(FATAL_ERROR "no clear message for ${statement}:\n${err}")
  endif()
endwhile()
while(by_path)
  list(POP_FRONT by_path statement expected)
  foreach(rooms "upper;lower" "lower;upper")
    configure_rooms("${rooms}" "${statement}" result err)
    if(result EQUAL 0 OR NOT err MATCHES "${expected}")
      message(FATAL_ERROR "no clear stop for ${statement} (rooms ${rooms}):\n${err}")
    endif()
  endforeach()
endwhile()
while(helpers)
  list(POP_FRONT helpers statement expected)
  configure_rooms("lower;upper" "${statement}" result err)
  if(result EQUAL 0 OR NOT err MATCHES "${expected}")
    message(FATAL_ERROR "no clear stop for ${statement}:\n${err}")
  endif()
endwhile()
foreach(statement IN LISTS staying)
  string(APPEND statements "${statement}\n")
  configure_rooms("upper;lower" "${statement}" result err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "a statement reaching no later room stopped the configuration: "
                        "${statement}\n${err}")
  endif()
endforeach()
configure_rooms("lower;upper" "${statements}" result err)
file(REMOVE_RECURSE ${WORK})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "rooms in order did not configure:\n${err}")
endif()
