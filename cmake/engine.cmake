# The call engine built by scripts/setup into .deps/engine: an interface
# target carrying its headers, the defines it was compiled with (its
# headers depend on them) and its static libraries.
if(WIN32)
  # the Windows form: everything cross-built by scripts/setup-win
  set(CORVENA_WIN_DEPS "${CMAKE_SOURCE_DIR}/.deps/win" CACHE PATH "Windows libraries")
  set(CORVENA_ENGINE_DIR "${CORVENA_WIN_DEPS}/engine" CACHE PATH "engine prefix")
else()
  set(CORVENA_ENGINE_DIR "${CMAKE_SOURCE_DIR}/.deps/engine" CACHE PATH "engine prefix")
endif()
if(NOT EXISTS "${CORVENA_ENGINE_DIR}/lib/libbaresip.a")
  message(FATAL_ERROR "call engine missing: run ./scripts/setup first")
endif()

file(STRINGS "${CORVENA_ENGINE_DIR}/defines.txt" _engine_defines)
file(STRINGS "${CORVENA_ENGINE_DIR}/version.txt" CORVENA_ENGINE_VERSION LIMIT_COUNT 1)

if(WIN32)
  include("${CMAKE_CURRENT_LIST_DIR}/engine-win.cmake")
  return()
endif()

find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(SPANDSP REQUIRED IMPORTED_TARGET spandsp)

add_library(engine INTERFACE)
target_include_directories(engine SYSTEM INTERFACE
  "${CORVENA_ENGINE_DIR}/include"
  "${CORVENA_ENGINE_DIR}/include/re")
target_compile_definitions(engine INTERFACE ${_engine_defines}
  CORVENA_ENGINE_VERSION="${CORVENA_ENGINE_VERSION}")
target_link_libraries(engine INTERFACE
  "${CORVENA_ENGINE_DIR}/lib/libbaresip.a"
  "${CORVENA_ENGINE_DIR}/lib/libre.a"
  PkgConfig::OPUS PkgConfig::SPANDSP
  OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB Threads::Threads ${CMAKE_DL_LIBS} m)

# CLAP 1.x headers from Debian's dpf-source
find_path(CLAP_INCLUDE_DIR clap/entry.h PATHS /usr/share/dpf/distrho/src NO_DEFAULT_PATH)
if(NOT CLAP_INCLUDE_DIR)
  message(FATAL_ERROR "CLAP headers missing (package dpf-source): run ./scripts/setup")
endif()
add_library(clap_headers INTERFACE)
target_include_directories(clap_headers SYSTEM INTERFACE "${CLAP_INCLUDE_DIR}")
