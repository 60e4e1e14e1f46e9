# Windows resources of an executable: an application manifest and version information, and an icon
# when one is given. For every program the project ships on Windows.
#
#   norv_add_windows_resources(<target>
#     PRODUCT_NAME <text> DESCRIPTION <text> VERSION <version text>
#     [COMPANY <text>] [ICON <file.ico>])
#
# VERSION is the version text the program prints ("1.2.0", "2.0.0-rc1"): the version strings carry
# it as it is; the numeric file and product versions take up to four leading numbers of it, the rest
# zero. An empty VERSION (a program that prints none) reads 0.0.0.0 in both. The manifest asks for no elevation (asInvoker), names Windows 10 and 11 as supported, is long
# path aware and per-monitor DPI aware, and asks for Common Controls 6. No-op outside Windows.

# The templates beside this file, wherever the including project lies.
set(NORV_WINDOWS_TEMPLATES "${CMAKE_CURRENT_LIST_DIR}/windows")

# Text for a quoted string of the resource script: quotes doubled, backslashes doubled.
function(_norv_rc_escape out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\"\"" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

# Text for XML character data.
function(_norv_xml_escape out value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(norv_add_windows_resources target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(R "" "PRODUCT_NAME;DESCRIPTION;VERSION;COMPANY;ICON" "" ${ARGN})
  foreach(required PRODUCT_NAME DESCRIPTION)
    if(NOT DEFINED R_${required} OR R_${required} STREQUAL "")
      message(FATAL_ERROR "norv_add_windows_resources(${target}): ${required} is required")
    endif()
  endforeach()

  if(NOT DEFINED R_VERSION OR R_VERSION STREQUAL "")
    set(R_VERSION "0.0.0.0")
  endif()
  # Up to four leading numbers of the version text: "1.2.0-rc1" gives 1,2,0,0. Each is a 16-bit field.
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?" numeric "${R_VERSION}")
  string(REPLACE "." ";" parts "${numeric}")
  list(LENGTH parts count)
  while(count LESS 4)
    list(APPEND parts 0)
    math(EXPR count "${count} + 1")
  endwhile()
  foreach(p IN LISTS parts)
    if(p GREATER 65535)
      message(FATAL_ERROR "norv_add_windows_resources(${target}): version '${R_VERSION}' has a part above 65535")
    endif()
  endforeach()
  list(JOIN parts "," res_version_commas)
  list(JOIN parts "." res_version4)

  get_target_property(out_name ${target} OUTPUT_NAME)
  if(NOT out_name)
    set(out_name ${target})
  endif()
  string(MAKE_C_IDENTIFIER "${R_PRODUCT_NAME}" res_identity)
  string(REPLACE "_" "." res_identity "${res_identity}")

  _norv_xml_escape(res_description_xml "${R_DESCRIPTION}")
  _norv_rc_escape(res_description_rc "${R_DESCRIPTION}")
  _norv_rc_escape(res_version_rc "${R_VERSION}")
  _norv_rc_escape(res_product_rc "${R_PRODUCT_NAME}")
  _norv_rc_escape(res_internal_rc "${out_name}")
  _norv_rc_escape(res_filename_rc "${out_name}.exe")
  set(res_company_line "")
  if(R_COMPANY)
    _norv_rc_escape(company "${R_COMPANY}")
    set(res_company_line "      VALUE \"CompanyName\", \"${company}\"")
  endif()

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}.resources")
  set(res_manifest "${dir}/app.manifest")
  set(res_icon_line "")
  if(R_ICON)
    get_filename_component(icon "${R_ICON}" ABSOLUTE)
    if(NOT EXISTS "${icon}")
      message(FATAL_ERROR "norv_add_windows_resources(${target}): icon '${R_ICON}' does not exist")
    endif()
    _norv_rc_escape(icon_rc "${icon}")
    # The lowest ID is the program's icon in Explorer.
    set(res_icon_line "1 ICON \"${icon_rc}\"")
    set_property(SOURCE "${dir}/app.rc" APPEND PROPERTY OBJECT_DEPENDS "${icon}")
  endif()
  configure_file("${NORV_WINDOWS_TEMPLATES}/app.manifest.in" "${res_manifest}" @ONLY)
  _norv_rc_escape(res_manifest "${res_manifest}")
  configure_file("${NORV_WINDOWS_TEMPLATES}/app.rc.in" "${dir}/app.rc" @ONLY)
  set_property(SOURCE "${dir}/app.rc" APPEND PROPERTY OBJECT_DEPENDS "${dir}/app.manifest")
  target_sources(${target} PRIVATE "${dir}/app.rc")
endfunction()
