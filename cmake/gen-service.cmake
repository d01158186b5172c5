# The service's built-in settings, kept in one place: the page's
# service.json. The server's share (the service's SIP domain, the maker's
# web domain, the provisioning host and the test addresses) becomes the
# header generated/service_settings.h; a change of the file runs the
# configuration again.
set(_service_json "${CMAKE_SOURCE_DIR}/src/modules/webapp/assets/service.json")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_service_json}")
file(READ "${_service_json}" _service)

set(_service_h "// Generated from src/modules/webapp/assets/service.json: do not edit.\n#pragma once\n\nnamespace service {\n\n")
foreach(_pair "sip_domain;kSipDomain" "web_domain;kWebDomain"
              "provisioning_host;kProvisioningHost" "echo;kEchoAddress"
              "music;kMusicAddress" "music1;kMusic2Address")
  list(GET _pair 0 _key)
  list(GET _pair 1 _name)
  string(JSON _value ERROR_VARIABLE _err GET "${_service}" "${_key}")
  if(_err OR _value MATCHES "[\"\\\\]" OR _value STREQUAL "")
    message(FATAL_ERROR "${_service_json}: no plain text \"${_key}\" (${_err})")
  endif()
  string(APPEND _service_h "inline constexpr char ${_name}[] = \"${_value}\";\n")
  if(_key STREQUAL "sip_domain")
    string(APPEND _service_h "inline constexpr char kSipDomainTls[] = \"${_value}:443\";\n")
  endif()
endforeach()
string(APPEND _service_h "\n}  // namespace service\n")

# written only when it changes, so nothing is rebuilt without need
set(_service_out "${CMAKE_BINARY_DIR}/generated/service_settings.h")
if(EXISTS "${_service_out}")
  file(READ "${_service_out}" _old)
else()
  set(_old "")
endif()
if(NOT _old STREQUAL _service_h)
  file(WRITE "${_service_out}" "${_service_h}")
endif()
