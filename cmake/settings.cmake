# Build settings, compiled into one generated header (generated/zeptu/build_settings.hpp).
set(ZEPTU_APP_IDENTIFIER "com.zeptu.connect" CACHE STRING "Application identifier (names the data directory)")
set(ZEPTU_OLDER_APP_IDENTIFIER "com.zeptu.desktop" CACHE STRING "Identifier of the earlier data directory whose backups are still read")
set(ZEPTU_API_ORIGIN "https://api.zeptu.com" CACHE STRING "Origin of the service's API")
set(ZEPTU_SITE_ORIGIN "https://www.zeptu.com" CACHE STRING "Origin of the service's web site (pages and update feed)")
set(ZEPTU_UPDATE_PUBKEY "" CACHE STRING "Base64 of the minisign public-key file that signs updates")
set(ZEPTU_CODEX_BASE_INSTRUCTIONS "" CACHE STRING "File with the Codex base instructions written into the model catalogue")
if(NOT DEFINED CACHE{ZEPTU_NPM_REGISTRY})
  execute_process(COMMAND npm config get registry
    OUTPUT_VARIABLE _zeptu_registry OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _zeptu_rc)
  if(NOT _zeptu_rc EQUAL 0)
    set(_zeptu_registry "")
  endif()
  string(REGEX REPLACE "/+$" "" _zeptu_registry "${_zeptu_registry}")
  set(ZEPTU_NPM_REGISTRY "${_zeptu_registry}" CACHE STRING "Origin of the npm registry for latest-release documents")
endif()

foreach(_var ZEPTU_APP_IDENTIFIER ZEPTU_OLDER_APP_IDENTIFIER)
  if(NOT ${_var} MATCHES "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$")
    message(FATAL_ERROR "${_var} must be a reverse-domain identifier, got '${${_var}}'")
  endif()
endforeach()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.hpp.in ${PROJECT_BINARY_DIR}/generated/zeptu/build_settings.hpp @ONLY)
