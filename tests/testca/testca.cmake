# A test-only build of the plug-in, Corvena-testca.clap, whose built-in
# certificate list holds nothing but a root made here at build time: the
# provisioning tests serve HTTPS with a certificate that root signs. The
# product's own list never carries a test root, and the root's key lives
# only in this build folder.
#
# The plug-in is made from the core library's archive without its list
# member, plus a list generated from the build-time root.
find_program(OPENSSL_PROGRAM openssl REQUIRED)

set(TESTCA_DIR "${CMAKE_BINARY_DIR}/testca")
set(TESTCA_CERT "${TESTCA_DIR}/root.pem")
set(TESTCA_KEY "${TESTCA_DIR}/root.key")
set(TESTCA_LIST "${TESTCA_DIR}/testca_list.cpp")
set(TESTCA_CORE "${TESTCA_DIR}/libcorvena_core_nolist.a")

add_custom_command(OUTPUT "${TESTCA_CERT}" "${TESTCA_KEY}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TESTCA_DIR}"
  COMMAND ${OPENSSL_PROGRAM} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256
          -nodes -days 3650 -subj "/O=Corvena tests/CN=Corvena Build Test Root"
          -addext "basicConstraints=critical,CA:TRUE"
          -addext "keyUsage=critical,keyCertSign,cRLSign"
          -keyout "${TESTCA_KEY}" -out "${TESTCA_CERT}"
  COMMENT "Making the build-time test root"
  VERBATIM)

add_custom_command(OUTPUT "${TESTCA_LIST}"
  COMMAND ${CMAKE_COMMAND} -DCERT=${TESTCA_CERT} -DOUT=${TESTCA_LIST}
          -P "${CMAKE_CURRENT_LIST_DIR}/testca_list.cmake"
  DEPENDS "${TESTCA_CERT}" "${CMAKE_CURRENT_LIST_DIR}/testca_list.cmake"
  VERBATIM)

# the core library without its certificate list (as the engine set-up
# takes static.o out of the engine's archive)
add_custom_command(OUTPUT "${TESTCA_CORE}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${TESTCA_DIR}"
  COMMAND ${CMAKE_COMMAND} -DIN=$<TARGET_FILE:corvena_core> -DOUT=${TESTCA_CORE}
          -DAR=${CMAKE_AR} -P "${CMAKE_CURRENT_LIST_DIR}/strip_list.cmake"
  DEPENDS corvena_core "${CMAKE_CURRENT_LIST_DIR}/strip_list.cmake"
  VERBATIM)
add_custom_target(corvena_core_nolist DEPENDS "${TESTCA_CORE}")

file(GLOB _clap_export "${CMAKE_SOURCE_DIR}/src/core/plugin/clap_export.c*")
add_library(CorvenaTestca MODULE ${_clap_export} "${TESTCA_LIST}")
add_dependencies(CorvenaTestca corvena_core_nolist)
set_target_properties(CorvenaTestca PROPERTIES PREFIX "" SUFFIX ".clap"
  OUTPUT_NAME "Corvena-testca" LIBRARY_OUTPUT_DIRECTORY "${TESTCA_DIR}")
target_include_directories(CorvenaTestca PRIVATE
  $<TARGET_PROPERTY:corvena_core,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(CorvenaTestca PRIVATE
  $<TARGET_PROPERTY:corvena_core,INTERFACE_COMPILE_DEFINITIONS>)
target_compile_options(CorvenaTestca PRIVATE ${CORVENA_OPTIMIZE})
corvena_link_plugin(CorvenaTestca "${TESTCA_CORE}")
# a test-only file: a broken thread rule stops it
target_link_libraries(CorvenaTestca PRIVATE corvena_thread_rules_fatal)
set_property(TARGET CorvenaTestca APPEND PROPERTY LINK_DEPENDS "${TESTCA_CORE}")
