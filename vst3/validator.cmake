# Steinberg's command-line VST3 validator (vst3-validator), built from
# the SDK's sample sources over the SDK's hosting code: a test tool that
# runs the SDK's test suite on a bundle. Never linked into the plug-in.
set(_val "${_sdk}/public.sdk/samples/vst-hosting/validator/source")
file(GLOB_RECURSE _testsuite_sources "${_sdk}/public.sdk/source/vst/testsuite/*.cpp")
file(GLOB _hosting_tests "${_sdk}/public.sdk/source/vst/hosting/test/*.cpp")
add_executable(vst3-validator
  "${_val}/main.cpp" "${_val}/validator.cpp" "${_val}/usediids.cpp"
  ${_testsuite_sources} ${_hosting_tests}
  "${_sdk}/public.sdk/source/main/moduleinit.cpp"
  "${_sdk}/public.sdk/source/vst/utility/testing.cpp")
target_compile_options(vst3-validator PRIVATE -w)
target_link_libraries(vst3-validator PRIVATE vst3_hosting)
if(WIN32)
  # its Windows entry is wmain, with the arguments as wide strings
  target_link_options(vst3-validator PRIVATE -municode)
endif()
