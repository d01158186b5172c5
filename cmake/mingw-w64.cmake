# Toolchain for the Windows form: 64-bit Windows programs and DLLs built
# with Debian's mingw-w64 cross-compiler (posix thread model, so that
# std::thread and std::mutex work), run in the tests under wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CORVENA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVENA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVENA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVENA_MINGW}-windres)
set(CMAKE_AR ${CORVENA_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CORVENA_MINGW}-ranlib CACHE FILEPATH "")

# every Release build made with this file (the engine, Opus, the plug-in)
# names its sources from the checkout's top: no folder of the building
# machine goes into what ships
get_filename_component(_corvena_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_C_FLAGS_RELEASE_INIT "-ffile-prefix-map=${_corvena_root}/=")
set(CMAKE_CXX_FLAGS_RELEASE_INIT "-ffile-prefix-map=${_corvena_root}/=")

# headers and libraries of the target only (Debian's mingw-w64 files and
# what scripts/setup cross-built), programs of the build machine
set(CMAKE_FIND_ROOT_PATH /usr/${CORVENA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# test programs are run (and their tests listed) under wine
find_program(CORVENA_WINE wine)
if(CORVENA_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVENA_WINE})
endif()
