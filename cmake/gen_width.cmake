# Generates the terminal column widths of code points as C++: ranges that take no column (combining
# marks Mn and Me, format characters Cf except the soft hyphen, the Hangul medial vowels and final
# consonants) and ranges that take two (East Asian Wide and Fullwidth).
# Usage: cmake -DCATEGORIES=DerivedGeneralCategory.txt -DWIDTHS=EastAsianWidth.txt -DOUT=width_table.inc
#              -P gen_width.cmake

# The "{0xFIRST, 0xLAST},\n" lines of the ranges in FILE whose property field matches PROPERTY,
# in the file's order, into OUT_VAR. SKIP: a first code point to leave out.
function(read_ranges file property out_var skip)
  set(ranges "")
  file(STRINGS "${file}" lines REGEX "^[0-9A-F]+(\\.\\.[0-9A-F]+)? *; *${property} ")
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([0-9A-F]+)(\\.\\.([0-9A-F]+))?" _ "${line}")
    set(first "${CMAKE_MATCH_1}")
    set(last "${CMAKE_MATCH_3}")
    if(last STREQUAL "")
      set(last "${first}")
    endif()
    if(NOT first STREQUAL skip)
      string(APPEND ranges "{0x${first}, 0x${last}},\n")
    endif()
  endforeach()
  set(${out_var} "${ranges}" PARENT_SCOPE)
endfunction()

# The soft hyphen (00AD, a format character) shows as a hyphen.
read_ranges("${CATEGORIES}" "(Mn|Me|Cf)" zero "00AD")
string(APPEND zero "{0x1160, 0x11FF},\n")
read_ranges("${WIDTHS}" "[WF]" wide "")

file(WRITE "${OUT}.tmp" "// Generated from ${CATEGORIES} and ${WIDTHS}; do not edit.
// {first, last} code point ranges in the files' order; sorted where they are used.
constexpr CodeRange kZeroWidthInFileOrder[] = {
${zero}};
constexpr CodeRange kWideInFileOrder[] = {
${wide}};
")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
