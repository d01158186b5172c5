# Linux: the SDK's module entry (ModuleEntry, ModuleExit) and module
# loader, the kit's OS layer, and the bundle folder Corvena.vst3/Contents/x86_64-linux/ with
# Corvena.so, exporting only what corvena-vst3.map lists.
# the module entry is compiled into the bundle's library itself: nothing
# in it refers to ModuleEntry, so an archive member would be left out
target_sources(CorvenaVst3 PRIVATE "${_sdk}/public.sdk/source/main/linuxmain.cpp")
target_sources(vst3_hosting PRIVATE
  "${_sdk}/public.sdk/source/vst/hosting/module_linux.cpp")
target_sources(clap_wrapper_vst3 PRIVATE "${_kit}/src/detail/os/linux.cpp")
target_compile_definitions(clap_wrapper_vst3 PUBLIC LIN=1)

set(CORVENA_VST3_BUNDLE "${CMAKE_BINARY_DIR}/Corvena.vst3" PARENT_SCOPE)
set_target_properties(CorvenaVst3 PROPERTIES PREFIX "" SUFFIX ".so"
  OUTPUT_NAME "Corvena"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/Corvena.vst3/Contents/${CMAKE_SYSTEM_PROCESSOR}-linux")
corvena_link_plugin(CorvenaVst3 corvena_core
  "${CMAKE_CURRENT_SOURCE_DIR}/corvena-vst3.map")
