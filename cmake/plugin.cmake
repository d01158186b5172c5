# The link recipe of a plug-in file (Corvena.clap and the test build
# Corvena-testca.clap): the core library's archive linked whole, then the
# engine; only what corvena.map exports is visible, every symbol must be
# resolved at link time, and the plug-in binds to its own definitions
# first so it never clashes with a host. CORE is a target or the path of
# an archive.
function(corvena_link_plugin target core)
  if(WIN32)
    # a DLL: what corvena.def lists is exported, nothing else; the
    # C and C++ runtimes and the thread library linked in statically
    target_link_libraries(${target} PRIVATE
      -Wl,--whole-archive "${core}" -Wl,--no-whole-archive engine clap_headers
      "${CMAKE_SOURCE_DIR}/src/core/plugin/corvena.def"
      -static -Wl,--no-undefined)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
      "${CMAKE_SOURCE_DIR}/src/core/plugin/corvena.def")
    return()
  endif()
  target_link_libraries(${target} PRIVATE
    -Wl,--whole-archive "${core}" -Wl,--no-whole-archive engine clap_headers
    -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/core/plugin/corvena.map
    -Wl,--no-undefined -Wl,-Bsymbolic)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS
    "${CMAKE_SOURCE_DIR}/src/core/plugin/corvena.map")
endfunction()
