# Configures two rooms where the first listed links a target of the second and expects the
# configuration to stop naming both; then the same rooms in the right order, which configures.
# Run with -DSOURCE=<tree> -DWORK=<scratch folder>.
file(REMOVE_RECURSE ${WORK})
file(WRITE ${WORK}/tree/lower/CMakeLists.txt "add_library(lower_lib STATIC lower.c)\n")
file(WRITE ${WORK}/tree/lower/lower.c "int lower(void) { return 0; }\n")
file(WRITE ${WORK}/tree/upper/CMakeLists.txt
  "add_subdirectory(tests)\n")
file(WRITE ${WORK}/tree/upper/tests/CMakeLists.txt
  "add_library(upper_lib STATIC upper.c)\ntarget_link_libraries(upper_lib PRIVATE lower_lib)\n")
file(WRITE ${WORK}/tree/upper/tests/upper.c "int upper(void) { return 1; }\n")

function(configure_rooms rooms result_var err_var)
  list(JOIN rooms " " listed)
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

configure_rooms("upper;lower" result err)
if(result EQUAL 0)
  message(FATAL_ERROR "a room linking a later room's target configured")
endif()
if(NOT err MATCHES "upper_lib \\(room upper\\) links lower_lib of the room lower")
  message(FATAL_ERROR "no clear message for the rooms out of order:\n${err}")
endif()
configure_rooms("lower;upper" result err)
file(REMOVE_RECURSE ${WORK})
if(NOT result EQUAL 0)
  message(FATAL_ERROR "rooms in order did not configure:\n${err}")
endif()
