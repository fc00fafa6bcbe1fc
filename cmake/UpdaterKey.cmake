# The updater's public key: the base64 text of a minisign public-key file.
# BRUMLET_UPDATER_PUBKEY sets it; a test build left without one gets a key
# pair made here with minisign, its secret half kept in the build tree only
# (tests sign update packages with it).
set(BRUMLET_UPDATER_PUBKEY "" CACHE STRING
  "Base64 of the updater's minisign public-key file (empty: none, or a generated test key in test builds)")
set(BRUMLET_UPDATER_HOST "quorvane.com" CACHE STRING "Host of the web site that serves the update manifest")

function(brumlet_updater_key out_var)
  set(key "${BRUMLET_UPDATER_PUBKEY}")
  if(key STREQUAL "" AND BRUMLET_TEST_HOOKS)
    set(dir "${CMAKE_BINARY_DIR}/updater-test-key")
    if(NOT EXISTS "${dir}/minisign.pub")
      find_program(MINISIGN minisign REQUIRED)
      file(MAKE_DIRECTORY "${dir}")
      execute_process(
        COMMAND ${MINISIGN} -G -W -f -p "${dir}/minisign.pub" -s "${dir}/minisign.key"
        RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "minisign could not make the updater's test key: ${error}")
      endif()
    endif()
    execute_process(COMMAND base64 -w0 "${dir}/minisign.pub"
      OUTPUT_VARIABLE key RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "could not encode ${dir}/minisign.pub")
    endif()
  endif()
  string(LENGTH "${key}" length)
  if(NOT key STREQUAL "" AND NOT length EQUAL 152)
    message(FATAL_ERROR "BRUMLET_UPDATER_PUBKEY must be the 152-character base64 of a minisign public-key file")
  endif()
  set(${out_var} "${key}" PARENT_SCOPE)
endfunction()
