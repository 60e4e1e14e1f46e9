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

# zstd, the codec of the objects a repository stores compressed. Linked statically, so that the
# Linux updater asks no more of the player's system than before. The MinGW build compiles Debian's
# own libzstd sources, which scripts/install-deps unpacks in /usr/src (Debian has no MinGW binary).
if(WIN32)
  file(GLOB NORV_ZSTD_SOURCE_DIRS LIST_DIRECTORIES true /usr/src/libzstd-*)
  list(SORT NORV_ZSTD_SOURCE_DIRS)
  list(POP_BACK NORV_ZSTD_SOURCE_DIRS NORV_ZSTD_SOURCE_DIR)
  if(NOT EXISTS "${NORV_ZSTD_SOURCE_DIR}/lib/zstd.h")
    message(FATAL_ERROR "libzstd sources not found in /usr/src: scripts/install-deps unpacks them")
  endif()
  file(GLOB NORV_ZSTD_C_SOURCES "${NORV_ZSTD_SOURCE_DIR}/lib/common/*.c" "${NORV_ZSTD_SOURCE_DIR}/lib/compress/*.c"
       "${NORV_ZSTD_SOURCE_DIR}/lib/decompress/*.c")
  add_library(norv_zstd STATIC ${NORV_ZSTD_C_SOURCES})
  target_include_directories(norv_zstd SYSTEM PUBLIC "${NORV_ZSTD_SOURCE_DIR}/lib")
  # The x86-64 decoder loop in assembly is written for ELF; the C one is used instead.
  target_compile_definitions(norv_zstd PRIVATE ZSTD_DISABLE_ASM ZSTD_MULTITHREAD XXH_NAMESPACE=ZSTD_)
  target_link_libraries(norv_zstd PRIVATE Threads::Threads)
else()
  find_path(NORV_ZSTD_INCLUDE zstd.h REQUIRED)
  find_library(NORV_ZSTD_LIB NAMES libzstd.a REQUIRED)
  add_library(norv_zstd INTERFACE)
  target_include_directories(norv_zstd SYSTEM INTERFACE "${NORV_ZSTD_INCLUDE}")
  target_link_libraries(norv_zstd INTERFACE "${NORV_ZSTD_LIB}")
endif()
