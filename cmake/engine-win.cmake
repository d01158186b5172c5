# The call engine of the Windows form (included by engine.cmake): the
# engine, OpenSSL, Opus and spandsp's G.722 coder as static libraries
# that scripts/setup-win cross-built into .deps/win, zlib from Debian's
# mingw-w64 package, and the Windows system libraries they call. The
# plug-in file then imports only system DLLs.
foreach(_lib openssl/lib/libssl.a openssl/lib/libcrypto.a opus/lib/libopus.a
             g722/lib/libspandsp-g722.a)
  if(NOT EXISTS "${CORVENA_WIN_DEPS}/${_lib}")
    message(FATAL_ERROR "${CORVENA_WIN_DEPS}/${_lib} missing: run ./scripts/setup")
  endif()
endforeach()
find_package(Threads REQUIRED)

add_library(engine INTERFACE)
target_include_directories(engine SYSTEM INTERFACE
  "${CORVENA_ENGINE_DIR}/include"
  "${CORVENA_ENGINE_DIR}/include/re"
  "${CORVENA_WIN_DEPS}/openssl/include"
  "${CORVENA_WIN_DEPS}/opus/include"
  "${CORVENA_WIN_DEPS}/g722/include")
target_compile_definitions(engine INTERFACE ${_engine_defines}
  CORVENA_ENGINE_VERSION="${CORVENA_ENGINE_VERSION}")
target_link_libraries(engine INTERFACE
  "${CORVENA_ENGINE_DIR}/lib/libbaresip.a"
  "${CORVENA_ENGINE_DIR}/lib/libre.a"
  "${CORVENA_WIN_DEPS}/opus/lib/libopus.a"
  "${CORVENA_WIN_DEPS}/g722/lib/libspandsp-g722.a"
  "${CORVENA_WIN_DEPS}/openssl/lib/libssl.a"
  "${CORVENA_WIN_DEPS}/openssl/lib/libcrypto.a"
  "${CMAKE_FIND_ROOT_PATH}/lib/libz.a"
  Threads::Threads
  ws2_32 iphlpapi qwave dbghelp crypt32 bcrypt shell32 ole32 uuid advapi32
  user32 gdi32)
