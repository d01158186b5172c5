# What ships carries no debug information and no build machine's folder
# names: the plug-in files users install (Corvena.clap, the library of
# Corvena.vst3) are stripped after the link, their debug information kept
# beside them in <build>/debug/<file>.debug (outside the VST3 bundle, so
# copying the bundle installs none of it), with a GNU debug link naming
# it. A debugger finds it there once told the folder (gdb: set
# debug-file-directory <build>/debug); the sources are named relative to
# the source folder ("./src/...").
#
# Every compiled file names its sources relative to the source folder
# (the build folder as its relative path): no absolute folder of the
# build machine is written into an object, its debug information or a
# __FILE__.
file(RELATIVE_PATH _binary_rel "${CMAKE_SOURCE_DIR}" "${CMAKE_BINARY_DIR}")
add_compile_options(
  "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
  "-ffile-prefix-map=${CMAKE_BINARY_DIR}=./${_binary_rel}")

if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy not found: the plug-in files cannot be stripped")
endif()

# corvena_split_debug(TARGET): the post-build step of a file users install
# (not in the sanitizer builds, which ship nothing)
function(corvena_split_debug target)
  if(CORVENA_SANITIZE)
    return()
  endif()
  set(dir "${CMAKE_BINARY_DIR}/debug")
  set(debug "${dir}/$<TARGET_FILE_NAME:${target}>.debug")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${debug}"
    COMMAND "${CMAKE_OBJCOPY}" --strip-debug --strip-unneeded
            "--add-gnu-debuglink=${debug}" "$<TARGET_FILE:${target}>"
    COMMENT "Keeping the debug information of $<TARGET_FILE_NAME:${target}> beside it"
    VERBATIM)
endfunction()
