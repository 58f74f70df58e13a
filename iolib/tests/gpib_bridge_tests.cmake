# iread over the gpib driver and a bridge device to instsim (a real TCP peer).
vorn_add_test(iolib_gpib_bridge_peer_test LABEL iolib
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/gpib_bridge_peer_test.cpp
  LIBS vorn32_internal gpib_client sim_testing)
target_compile_definitions(iolib_gpib_bridge_peer_test PRIVATE
  VORN_LIB_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
  GPIB_LIBRARY="$<TARGET_FILE:gpib32>")
add_dependencies(iolib_gpib_bridge_peer_test gpib gpib32 instsim)
