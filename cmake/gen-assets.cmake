# The web control page's files, compiled into Corvena.clap as read-only
# byte arrays (src/modules/webapp/assets/assets.list names them). The
# fonts come from the npm packages that ./scripts/setup installs there;
# the page, its script and its styles are built with node (build.mjs).
set(WEBAPP_ASSETS_DIR "${CMAKE_SOURCE_DIR}/src/modules/webapp/assets")
set(_assets_list "${WEBAPP_ASSETS_DIR}/assets.list")
set(_assets_out "${CMAKE_BINARY_DIR}/generated/webapp_assets.cpp")
set(_assets_deps "${_assets_list}" "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake")
set(_page_dir "${CMAKE_BINARY_DIR}/generated/webapp-page")

find_program(NODE_PROGRAM node REQUIRED)
file(GLOB_RECURSE _page_sources CONFIGURE_DEPENDS LIST_DIRECTORIES false
  "${WEBAPP_ASSETS_DIR}/*")
list(FILTER _page_sources EXCLUDE REGEX "/node_modules/")
add_custom_command(
  OUTPUT "${_page_dir}/index.html" "${_page_dir}/app.js" "${_page_dir}/app.css"
  COMMAND "${NODE_PROGRAM}" build.mjs "${_page_dir}"
  WORKING_DIRECTORY "${WEBAPP_ASSETS_DIR}"
  DEPENDS ${_page_sources}
  COMMENT "Building the web control page")

file(STRINGS "${_assets_list}" _asset_lines)
foreach(_line IN LISTS _asset_lines)
  if(_line MATCHES "^[ \t]*#" OR NOT _line MATCHES "[^ \t]")
    continue()
  endif()
  string(REGEX MATCH "[^ \t]+$" _src "${_line}")
  if(_src MATCHES "^page:(.*)$")
    list(APPEND _assets_deps "${_page_dir}/${CMAKE_MATCH_1}")
  else()
    if(NOT EXISTS "${WEBAPP_ASSETS_DIR}/${_src}")
      message(FATAL_ERROR "${WEBAPP_ASSETS_DIR}/${_src} is missing: run ./scripts/setup")
    endif()
    list(APPEND _assets_deps "${WEBAPP_ASSETS_DIR}/${_src}")
  endif()
endforeach()

add_custom_command(
  OUTPUT "${_assets_out}"
  COMMAND "${CMAKE_COMMAND}" "-DLIST=${_assets_list}" "-DASSETS=${WEBAPP_ASSETS_DIR}"
          "-DPAGE=${_page_dir}" "-DOUT=${_assets_out}"
          -P "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cmake"
  DEPENDS ${_assets_deps}
  COMMENT "Embedding the web control page's files")
list(APPEND CORVENA_GENERATED_SOURCES "${_assets_out}")
