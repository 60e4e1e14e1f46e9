# Authenticode signing of the Windows executables, after linking, when the build is given a code
# signing certificate. An unsigned program from a studio's site meets SmartScreen warnings and
# antivirus suspicion on every player's machine.
#
# Settings (all empty by default: nothing is signed):
#   NORV_SIGN_CERT           certificate chain (PEM or DER), or a PKCS#12 file (.pfx/.p12) with the key
#   NORV_SIGN_KEY            private key (PEM or DER) beside a certificate chain
#   NORV_SIGN_PASS_FILE      file holding the key's password, if it has one (never the password itself)
#   NORV_SIGN_TIMESTAMP_URL  RFC 3161 time-stamp server, so the signature outlives the certificate
# A release's self record must carry the digest of the signed file: sign before publishing.
set(NORV_SIGN_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/sign_file.cmake")
set(NORV_SIGN_CERT "" CACHE FILEPATH "Code signing certificate (PEM/DER chain, or .pfx/.p12). Empty: Windows executables are not signed")
set(NORV_SIGN_KEY "" CACHE FILEPATH "Private key of the code signing certificate (PEM/DER); empty with a .pfx/.p12")
set(NORV_SIGN_PASS_FILE "" CACHE FILEPATH "File holding the signing key's password, if it has one")
set(NORV_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamp server for the signature. Empty: no time stamp")

#   norv_sign_windows_executable(<target> DESCRIPTION <text>)
# Signs the target's file in place after every link, when NORV_SIGN_CERT is set. No-op otherwise and
# outside Windows.
function(norv_sign_windows_executable target)
  if(NOT WIN32 OR NORV_SIGN_CERT STREQUAL "")
    return()
  endif()
  cmake_parse_arguments(S "" "DESCRIPTION" "" ${ARGN})
  foreach(f NORV_SIGN_CERT NORV_SIGN_KEY NORV_SIGN_PASS_FILE)
    if(NOT ${f} STREQUAL "" AND NOT EXISTS "${${f}}")
      message(FATAL_ERROR "${f}: '${${f}}' does not exist")
    endif()
  endforeach()
  if(NOT NORV_SIGN_CERT MATCHES "\\.(pfx|p12)$" AND NORV_SIGN_KEY STREQUAL "")
    message(FATAL_ERROR "NORV_SIGN_CERT is a certificate chain: NORV_SIGN_KEY must name its private key")
  endif()
  find_program(NORV_OSSLSIGNCODE osslsigncode)
  if(NOT NORV_OSSLSIGNCODE)
    message(FATAL_ERROR "NORV_SIGN_CERT is set but osslsigncode is missing (Debian package osslsigncode)")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" "-DFILE=$<TARGET_FILE:${target}>" "-DCERT=${NORV_SIGN_CERT}" "-DKEY=${NORV_SIGN_KEY}"
            "-DPASS_FILE=${NORV_SIGN_PASS_FILE}" "-DTIMESTAMP_URL=${NORV_SIGN_TIMESTAMP_URL}"
            "-DDESCRIPTION=${S_DESCRIPTION}" -P "${NORV_SIGN_SCRIPT}"
    COMMENT "Signing $<TARGET_FILE_NAME:${target}>"
    VERBATIM)
endfunction()
