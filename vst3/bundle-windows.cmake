# Windows: the SDK's module entry (DllMain, InitDll, ExitDll) and module
# loader, the kit's OS layer, and the bundle folder
# Corvena.vst3/Contents/x86_64-win/ with Corvena.vst3, a DLL exporting
# only what corvena-vst3.def lists, linked statically like Corvena.clap so
# that it imports only Windows' own DLLs.
# the module entry is compiled into the bundle's library itself: nothing
# in it is referred to, so an archive member would be left out
target_sources(CorvenaVst3 PRIVATE "${_sdk}/public.sdk/source/main/dllmain.cpp")
target_sources(vst3_hosting PRIVATE
  "${_sdk}/public.sdk/source/vst/hosting/module_win32.cpp")
target_sources(clap_wrapper_vst3 PRIVATE "${_kit}/src/detail/os/windows.cpp")
target_compile_definitions(clap_wrapper_vst3 PUBLIC WIN=1)
# the kit's message window and timer (user32), the SDK's module loader
# (shell32, ole32)
target_link_libraries(vst3_sdk_base PUBLIC user32 shell32 ole32 uuid)

set(CORVENA_VST3_BUNDLE "${CMAKE_BINARY_DIR}/Corvena.vst3" PARENT_SCOPE)
set_target_properties(CorvenaVst3 PROPERTIES PREFIX "" SUFFIX ".vst3"
  OUTPUT_NAME "Corvena"
  LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/Corvena.vst3/Contents/${CMAKE_SYSTEM_PROCESSOR}-win")
corvena_link_plugin(CorvenaVst3 corvena_core
  "${CMAKE_CURRENT_SOURCE_DIR}/corvena-vst3.def")
