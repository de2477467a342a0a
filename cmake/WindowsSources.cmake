# corvisk_windows_sources(<list variable> <folder>...): in the list of a
# library's sources, each file <folder>/win/<name> takes the place of
# <folder>/<name>; win/ files without a POSIX twin are added.
function(corvisk_windows_sources list)
  set(sources ${${list}})
  foreach(folder ${ARGN})
    file(GLOB windows_sources CONFIGURE_DEPENDS ${folder}/win/*.cpp)
    foreach(windows_source ${windows_sources})
      get_filename_component(name ${windows_source} NAME)
      list(REMOVE_ITEM sources ${folder}/${name})
      list(APPEND sources ${windows_source})
    endforeach()
  endforeach()
  set(${list} ${sources} PARENT_SCOPE)
endfunction()
