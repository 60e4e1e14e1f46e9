# Every dependency is a Debian package (see scripts/install-deps).
if(WIN32)
  # Cross build: MinGW-w64 packages live under the cross sysroot; header-only packages are
  # taken from the build machine's /usr/include through a link, so no host header leaks in.
  set(NORV_SYSINC "${CMAKE_BINARY_DIR}/sysinc")
  file(MAKE_DIRECTORY "${NORV_SYSINC}")
  if(NOT EXISTS "${NORV_SYSINC}/nlohmann")
    file(CREATE_LINK /usr/include/nlohmann "${NORV_SYSINC}/nlohmann" SYMBOLIC)
  endif()
  add_library(norv_json INTERFACE)
  target_include_directories(norv_json SYSTEM INTERFACE "${NORV_SYSINC}")

  find_library(NORV_GCRYPT_LIB NAMES libgcrypt.a REQUIRED)
  find_library(NORV_GPGERROR_LIB NAMES libgpg-error.a REQUIRED)
  add_library(norv_gcrypt INTERFACE)
  target_link_libraries(norv_gcrypt INTERFACE ${NORV_GCRYPT_LIB} ${NORV_GPGERROR_LIB} ws2_32)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  add_library(norv_json INTERFACE)
  target_link_libraries(norv_json INTERFACE nlohmann_json::nlohmann_json)

  pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
  add_library(norv_gcrypt INTERFACE)
  target_link_libraries(norv_gcrypt INTERFACE PkgConfig::GCRYPT)

  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
endif()
