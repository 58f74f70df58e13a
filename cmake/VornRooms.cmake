# vorn_check_room_order(<rooms...>)
#
# Each room's targets must exist before the rooms that use them: a target that links a target
# made by a room listed after its own, names one in add_dependencies, or takes an include
# directory inside such a room's folder stops the configuration. CMake would resolve such a
# name or path late and build anyway, which hides a room sitting above one that uses it.

function(vorn_room_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vorn_room_targets(${sub} sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(vorn_check_room_order)
  set(index 0)
  foreach(room IN LISTS ARGN)
    vorn_room_targets(${CMAKE_SOURCE_DIR}/${room} targets)
    foreach(target IN LISTS targets)
      set(room_of_${target} ${room})
      set(index_of_${target} ${index})
    endforeach()
    list(APPEND all_targets ${targets})
    math(EXPR index "${index} + 1")
  endforeach()
  foreach(target IN LISTS all_targets)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    get_target_property(dependencies ${target} MANUALLY_ADDED_DEPENDENCIES)
    foreach(linked IN LISTS links interface_links dependencies)
      # $<LINK_ONLY:name> and similar wrappers still name the target they hold.
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" linked "${linked}")
      if(DEFINED index_of_${linked} AND index_of_${linked} GREATER index_of_${target})
        set(verb links)
        if(linked IN_LIST dependencies)
          set(verb "depends on")
        endif()
        message(FATAL_ERROR "${target} (room ${room_of_${target}}) ${verb} ${linked} of the room "
                            "${room_of_${linked}}, which VORN_ROOMS lists after it. List "
                            "${room_of_${linked}} first, or move what ${target} needs below it.")
      endif()
    endforeach()
    get_target_property(includes ${target} INCLUDE_DIRECTORIES)
    get_target_property(interface_includes ${target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(folder IN LISTS includes interface_includes)
      string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" folder "${folder}")
      vorn_room_of_folder("${folder}" later ${ARGN})
      if(NOT later STREQUAL "" AND later GREATER index_of_${target})
        list(GET ARGN ${later} room)
        message(FATAL_ERROR "${target} (room ${room_of_${target}}) includes ${folder} of the room "
                            "${room}, which VORN_ROOMS lists after it. Link a target of ${room} "
                            "instead, and list ${room} first.")
      endif()
    endforeach()
  endforeach()
endfunction()

# Sets <out> to the index of the room whose source folder holds <folder>, else to nothing.
# Nested rooms (platform/com inside platform/) take the longest match.
function(vorn_room_of_folder folder out)
  set(${out} "" PARENT_SCOPE)
  if(NOT IS_ABSOLUTE "${folder}")
    return()
  endif()
  set(index 0)
  set(longest 0)
  foreach(room IN LISTS ARGN)
    set(room_folder ${CMAKE_SOURCE_DIR}/${room})
    string(LENGTH "${room_folder}" length)
    cmake_path(IS_PREFIX room_folder "${folder}" NORMALIZE inside)
    if(inside AND length GREATER longest)
      set(${out} ${index} PARENT_SCOPE)
      set(longest ${length})
    endif()
    math(EXPR index "${index} + 1")
  endforeach()
endfunction()

# vorn_set_install_rpaths(<rooms...>)
#
# Shared libraries install beside each other in lib/ and find one another there; interface
# drivers sit one folder below, in lib/drivers/. Programs keep CMAKE_INSTALL_RPATH (bin/ to lib/).
function(vorn_set_install_rpaths)
  foreach(room IN LISTS ARGN)
    vorn_room_targets(${CMAKE_SOURCE_DIR}/${room} targets)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      get_target_property(folder ${target} LIBRARY_OUTPUT_DIRECTORY)
      if(type STREQUAL "MODULE_LIBRARY" AND folder STREQUAL VORN_DRIVER_OUTPUT_DIRECTORY)
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
      elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
      endif()
    endforeach()
  endforeach()
endfunction()
