# Build-time settings of the updater. The updater reads no configuration at run time:
# the publisher bakes these in.
set(NORV_BASE_URL "http://127.0.0.1:8431" CACHE STRING "Update server base URL, without a trailing slash")
set(NORV_PUBLIC_KEY "" CACHE STRING
    "Ed25519 public key that signs releases: 44 characters of base64; several (at most 8) separated by commas while releases move to a new key")
set(NORV_UPDATER_VERSION "0.0.0" CACHE STRING "Version text the updater prints")
set(NORV_UPDATER_ICON "" CACHE FILEPATH "Icon (.ico) of the Windows updater executable. Empty: none")
set(NORV_APP_ID "" CACHE STRING
    "The app_id a release manifest must carry (norv-release publish --app-id). Empty: not checked")
set(NORV_PRODUCT_NAME "NORV Updater" CACHE STRING "Product name in the version information of the Windows updater executable")
set(NORV_SUCCESS_TITLE "NORV Updater" CACHE STRING "Title of the dialog the Windows updater shows after a successful update")
set(NORV_SUCCESS_MESSAGE "更新完成！" CACHE STRING "Text of the dialog the Windows updater shows after a successful update")
if(NORV_PRODUCT_NAME STREQUAL "")
  message(FATAL_ERROR "NORV_PRODUCT_NAME must not be empty")
endif()
set(NORV_MAX_INDEX_BYTES 16777216 CACHE STRING "The most index.json may hold, in bytes (16 MiB)")
set(NORV_MAX_MANIFEST_BYTES 1073741824 CACHE STRING "The most a release manifest may hold, in bytes (1 GiB)")
set(NORV_MAX_SIGNATURE_BYTES 65536 CACHE STRING "The most a manifest signature file may hold, in bytes (64 KiB)")
foreach(_norv_cap NORV_MAX_INDEX_BYTES NORV_MAX_MANIFEST_BYTES NORV_MAX_SIGNATURE_BYTES)
  if(NOT "${${_norv_cap}}" MATCHES "^[1-9][0-9]*$" OR "${${_norv_cap}}" MATCHES "^[0-9]{20,}$")
    message(FATAL_ERROR "${_norv_cap} must be a positive number of bytes, got '${${_norv_cap}}'")
  endif()
endforeach()
set(NORV_LIMIT_RATE "" CACHE STRING
    "The updater's cap on its download rate, in bytes per second (500K, 10M: powers of 1024), which a player's --limit-rate replaces. Empty: no cap")
if(NOT NORV_LIMIT_RATE STREQUAL "" AND NOT NORV_LIMIT_RATE MATCHES "^([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([kKmMgG](B|iB)?|B)?(/s)?$")
  message(FATAL_ERROR "NORV_LIMIT_RATE must be a rate in bytes per second such as 500K or 10M, got '${NORV_LIMIT_RATE}'")
endif()
set(NORV_CA_BUNDLE "" CACHE STRING
    "PEM file of the certificate authorities the updater trusts instead of the system's (Linux builds; for private servers and tests). Empty: the system's store")
set(NORV_CHUNK_CACHE "bounded" CACHE STRING
    "What the updater does with its chunk cache after a successful update: bounded (the chunks the installed files hold go, the rest is kept within 5% of the game), keep (every chunk stays, for the next update) or remove (every chunk goes)")
set_property(CACHE NORV_CHUNK_CACHE PROPERTY STRINGS bounded keep remove)
if(NOT NORV_CHUNK_CACHE MATCHES "^(bounded|keep|remove)$")
  message(FATAL_ERROR "NORV_CHUNK_CACHE must be bounded, keep or remove, got '${NORV_CHUNK_CACHE}'")
endif()

if(NORV_PUBLIC_KEY STREQUAL "")
  # The demo key; its private half is only for local trials (see scripts/demo).
  file(READ "${CMAKE_CURRENT_LIST_DIR}/../demo/demo-key.pub" NORV_PUBLIC_KEY)
  string(STRIP "${NORV_PUBLIC_KEY}" NORV_PUBLIC_KEY)
  set(NORV_PUBLIC_KEY "${NORV_PUBLIC_KEY}" CACHE STRING "Ed25519 public key that signs releases: 44 characters of base64" FORCE)
endif()

# One key, or several separated by commas: the updater trusts a release signed by any of them (the
# README's "Changing the signing key").
if(NORV_PUBLIC_KEY MATCHES ";")
  message(FATAL_ERROR "NORV_PUBLIC_KEY: separate keys with commas, not semicolons")
endif()
string(REPLACE "," ";" _norv_keys "${NORV_PUBLIC_KEY}")
list(LENGTH _norv_keys _norv_key_count)
if(_norv_key_count EQUAL 0 OR _norv_key_count GREATER 8)
  message(FATAL_ERROR "NORV_PUBLIC_KEY must hold 1 to 8 keys separated by commas, got ${_norv_key_count}")
endif()

# The demo key's private half ships in demo/ for local trials: anyone can sign with it. An updater
# that trusts it may only talk to this machine.
file(READ "${CMAKE_CURRENT_LIST_DIR}/../demo/demo-key.pub" _norv_demo_key)
string(STRIP "${_norv_demo_key}" _norv_demo_key)
set(_norv_loopback_re "^https?://(127\\.[0-9.]+|localhost|\\[::1\\])(:[0-9]+)?(/.*)?$")
foreach(_norv_key IN LISTS _norv_keys)
  string(STRIP "${_norv_key}" _norv_key)
  string(LENGTH "${_norv_key}" _norv_key_len)
  if(NOT _norv_key_len EQUAL 44 OR NOT _norv_key MATCHES "^[A-Za-z0-9+/]+=*$")
    if(_norv_key_count EQUAL 1)
      message(FATAL_ERROR "NORV_PUBLIC_KEY must be 44 characters of standard base64, got '${NORV_PUBLIC_KEY}'")
    endif()
    message(FATAL_ERROR "NORV_PUBLIC_KEY: each key must be 44 characters of standard base64, got '${_norv_key}' "
                        "in '${NORV_PUBLIC_KEY}'")
  endif()
  if(_norv_key STREQUAL _norv_demo_key AND NOT NORV_BASE_URL MATCHES "${_norv_loopback_re}")
    message(FATAL_ERROR "NORV_PUBLIC_KEY is the demo key, whose private half is public, but NORV_BASE_URL "
                        "'${NORV_BASE_URL}' is not loopback. Make a key with 'norv-release keygen' and pass its "
                        "public half as -DNORV_PUBLIC_KEY=...")
  endif()
endforeach()

if(NOT NORV_BASE_URL MATCHES "^https://")
  if(NOT NORV_BASE_URL MATCHES "${_norv_loopback_re}")
    message(WARNING "NORV_BASE_URL '${NORV_BASE_URL}' is not https: releases would travel unencrypted. "
                    "Only the manifest signature protects them.")
  endif()
endif()

# Escapes a value for a C++ string literal in the generated header.
function(norv_cxx_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
