# vorn_driver_module(<target> [EXPORTS <pattern>...])
#
# An interface-driver module as vorn32 loads it: <drivers folder>/<target>.so with no "lib"
# prefix, exporting only <target>_getentry (and the given extra names); everything else,
# statics of linked libraries included, stays hidden.
function(vorn_driver_module name)
  cmake_parse_arguments(D "" "" "EXPORTS" ${ARGN})
  list(JOIN D_EXPORTS "; " extra)
  if(extra)
    set(extra " ${extra};")
  endif()
  set(exports ${CMAKE_CURRENT_BINARY_DIR}/${name}.exports)
  vorn_write_file(${exports} "{ global: ${name}_getentry;${extra} local: *; };\n")
  target_link_options(${name} PRIVATE -Wl,--exclude-libs,ALL -Wl,--version-script=${exports})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${exports})
  target_link_libraries(${name} PRIVATE vorn32_headers)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${VORN_DRIVER_OUTPUT_DIRECTORY}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
