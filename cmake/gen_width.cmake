# Generates the terminal column widths of code points as C++: ranges that take no column (combining
# marks Mn and Me, format characters Cf except the soft hyphen, the Hangul medial vowels and final
# consonants) and ranges that take two (East Asian Wide and Fullwidth).
# Usage: cmake -DCATEGORIES=DerivedGeneralCategory.txt -DWIDTHS=EastAsianWidth.txt -DOUT=width_table.inc
#              -P gen_width.cmake
set(zero "")
file(STRINGS "${CATEGORIES}" lines REGEX "^[0-9A-F]+(\\.\\.[0-9A-F]+)? *; *(Mn|Me|Cf) ")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+)(\\.\\.([0-9A-F]+))?" _ "${line}")
  set(first "${CMAKE_MATCH_1}")
  set(last "${CMAKE_MATCH_3}")
  if(last STREQUAL "")
    set(last "${first}")
  endif()
  if(first STREQUAL "00AD")
    continue()  # the soft hyphen shows as a hyphen
  endif()
  string(APPEND zero "{0x${first}, 0x${last}},\n")
endforeach()
string(APPEND zero "{0x1160, 0x11FF},\n")

set(wide "")
file(STRINGS "${WIDTHS}" lines REGEX "^[0-9A-F]+(\\.\\.[0-9A-F]+)? *; *[WF] ")
foreach(line IN LISTS lines)
  string(REGEX MATCH "^([0-9A-F]+)(\\.\\.([0-9A-F]+))?" _ "${line}")
  set(first "${CMAKE_MATCH_1}")
  set(last "${CMAKE_MATCH_3}")
  if(last STREQUAL "")
    set(last "${first}")
  endif()
  string(APPEND wide "{0x${first}, 0x${last}},\n")
endforeach()

file(WRITE "${OUT}.tmp" "// Generated from ${CATEGORIES} and ${WIDTHS}; do not edit.
// {first, last} code point ranges in the files' order; sorted where they are used.
constexpr CodeRange kZeroWidthInFileOrder[] = {
${zero}};
constexpr CodeRange kWideInFileOrder[] = {
${wide}};
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
