# The link recipe of a plug-in file (Corvena.clap, the test build
# Corvena-testca.clap and the shared library of Corvena.vst3): the core
# library's archive linked whole, then the engine; only what the export
# list (corvena.map, or the one given as a third argument) names is visible, every symbol must be
# resolved at link time, and the plug-in binds to its own definitions
# first so it never clashes with a host. CORE is a target or the path of
# an archive. On Windows the export list is a .def file (corvena.def, or
# the one given as a third argument).
function(corvena_link_plugin target core)
  if(WIN32)
    # a DLL: what the .def file lists is exported, nothing else; the
    # C and C++ runtimes and the thread library linked in statically
    set(def "${CMAKE_SOURCE_DIR}/src/core/plugin/corvena.def")
    if(ARGC GREATER 2)
      set(def "${ARGV2}")
    endif()
    target_link_libraries(${target} PRIVATE
      -Wl,--whole-archive "${core}" -Wl,--no-whole-archive engine clap_headers
      "${def}" -static -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${def}")
    return()
  endif()
  set(map "${CMAKE_SOURCE_DIR}/src/core/plugin/corvena.map")
  if(ARGC GREATER 2)
    set(map "${ARGV2}")
  endif()
  target_link_libraries(${target} PRIVATE
    -Wl,--whole-archive "${core}" -Wl,--no-whole-archive engine clap_headers
    -Wl,--version-script=${map}
    -Wl,--no-undefined -Wl,-Bsymbolic)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${map}")
endfunction()
