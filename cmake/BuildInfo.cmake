# Generates buildinfo.h with the version, the build identifier and the host settings.
if(SORVEL_BUILD_ID STREQUAL "")
  execute_process(COMMAND git rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _rev
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR _rev STREQUAL "")
    set(_rev "0000000")
  endif()
  string(TIMESTAMP _stamp "%Y%m%d" UTC)
  set(SORVEL_BUILD_ID_VALUE "${_rev}-${_stamp}")
else()
  set(SORVEL_BUILD_ID_VALUE "${SORVEL_BUILD_ID}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/buildinfo.h @ONLY)
