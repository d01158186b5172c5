# The call engine built by scripts/setup into .deps/engine: an interface
# target carrying its headers, the defines it was compiled with (its
# headers depend on them) and its static libraries. An AddressSanitizer
# build takes the engine instrumented the same way (.deps/engine-asan,
# from ./scripts/setup --asan), so faults inside libre and baresip are
# reported too; the Windows form takes everything scripts/setup-win
# cross-built into .deps/win.
set(CORVENA_ENGINE_PREFIX "" CACHE PATH
  "engine prefix (empty: the one scripts/setup builds for this build)")
set(_engine_setup "./scripts/setup")
if(CORVENA_ENGINE_PREFIX)
  set(CORVENA_ENGINE_DIR "${CORVENA_ENGINE_PREFIX}")
elseif(WIN32)
  set(CORVENA_WIN_DEPS "${CMAKE_SOURCE_DIR}/.deps/win" CACHE PATH "Windows libraries")
  set(CORVENA_ENGINE_DIR "${CORVENA_WIN_DEPS}/engine")
elseif(CORVENA_SANITIZE MATCHES "address")
  set(CORVENA_ENGINE_DIR "${CMAKE_SOURCE_DIR}/.deps/engine-asan")
  set(_engine_setup "./scripts/setup --asan")
else()
  set(CORVENA_ENGINE_DIR "${CMAKE_SOURCE_DIR}/.deps/engine")
endif()
if(NOT EXISTS "${CORVENA_ENGINE_DIR}/lib/libbaresip.a")
  message(FATAL_ERROR "call engine missing in ${CORVENA_ENGINE_DIR}: run ${_engine_setup} first")
endif()

file(STRINGS "${CORVENA_ENGINE_DIR}/defines.txt" _engine_defines)
file(STRINGS "${CORVENA_ENGINE_DIR}/version.txt" CORVENA_ENGINE_VERSION LIMIT_COUNT 1)

# The CLAP 1.2.6 headers kept in third_party/vst3 (unpacked by
# scripts/setup into .deps/vst3 with the wrapper kit and the VST 3 SDK):
# one header set for Corvena.clap, Corvena.vst3 and the project's host,
# on both systems
set(CORVENA_VST3_SOURCES "${CMAKE_SOURCE_DIR}/.deps/vst3" CACHE PATH
  "CLAP headers, wrapper kit and VST 3 SDK sources")
set(CLAP_INCLUDE_DIR "${CORVENA_VST3_SOURCES}/clap/include")
if(NOT EXISTS "${CLAP_INCLUDE_DIR}/clap/entry.h")
  message(FATAL_ERROR "CLAP headers missing: run ./scripts/setup first")
endif()
add_library(clap_headers INTERFACE)
target_include_directories(clap_headers SYSTEM INTERFACE "${CLAP_INCLUDE_DIR}")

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
