# norv_add_library(name SOURCES... ) picks <file>_posix.cpp or <file>_win.cpp for the target
# platform: list the platform files without suffix as PLATFORM items.
function(norv_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PLATFORM;DEPS" ${ARGN})
  set(srcs ${A_SOURCES})
  foreach(p ${A_PLATFORM})
    list(APPEND srcs "${p}_${NORV_PLATFORM}.cpp")
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# norv_add_test(name SOURCES... DEPS...) builds one test executable and registers its cases.
function(norv_add_test name)
  if(NOT NORV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY NORV_TEST_TARGETS ${name})
  if(NOT CMAKE_CROSSCOMPILING)
    # End-to-end tests share the fixed loopback port baked into their updater build.
    set(lock "")
    if("e2e" IN_LIST A_LABELS)
      set(lock RESOURCE_LOCK e2e_port)
    endif()
    # Wine runs alone: its programs start and end slowly on a busy machine, and the tests time a
    # hold held by one of them against a run of another.
    if("wine" IN_LIST A_LABELS)
      list(APPEND lock RUN_SERIAL TRUE)
    endif()
    # Labels and the lock are set on the discovered tests by a script of our own: passed through
    # gtest_discover_tests(PROPERTIES), the label list "unit;tsan" is flattened into LABELS unit plus
    # a stray property "tsan", which shifts every property after it (ctest -L tsan then found nothing
    # and the port lock was lost).
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
    set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    file(WRITE "${props}" "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;${A_LABELS}\" ${lock})\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
  endif()
endfunction()

# Writes the test executables of this build, one path a line, to <build>/test-executables.txt once
# every directory has registered its tests: the Windows lane runs them under Wine
# (scripts/test-windows), where ctest cannot discover them.
function(norv_write_test_list)
  get_property(targets GLOBAL PROPERTY NORV_TEST_TARGETS)
  set(content "")
  foreach(t IN LISTS targets)
    string(APPEND content "$<TARGET_FILE:${t}>\n")
  endforeach()
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/test-executables.txt" CONTENT "${content}")
endfunction()
cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL norv_write_test_list)
