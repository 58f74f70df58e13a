# Configures a tree that lacks the registry room and expects the configuration to stop with a
# message that names it. Run with -DSOURCE=<tree> -DWORK=<scratch folder>.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tree)
file(COPY ${SOURCE}/CMakeLists.txt ${SOURCE}/cmake DESTINATION ${WORK}/tree)
# The rooms listed before the registry are there, so the registry is the first one missed.
file(COPY ${SOURCE}/sim DESTINATION ${WORK}/tree)
file(COPY ${SOURCE}/platform/eventlog DESTINATION ${WORK}/tree/platform)
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${WORK}/tree -B ${WORK}/build -G Ninja
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(REMOVE_RECURSE ${WORK})
if(result EQUAL 0)
  message(FATAL_ERROR "the configuration went on without the registry room")
endif()
string(REGEX REPLACE "[ \t\r\n]+" " " err "${err}")
if(NOT err MATCHES "The room platform/registry is missing")
  message(FATAL_ERROR "no clear message for the missing room:\n${err}")
endif()
