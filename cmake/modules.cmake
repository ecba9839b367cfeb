# zeptu_module(NAME SOURCES ... [DEPS ...]): one static library per module, named after its folder.
function(zeptu_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
  if(ZEPTU_FAULT_POINTS)
    target_compile_definitions(${name} PUBLIC ZEPTU_FAULT_POINTS=1)
  endif()
endfunction()

# zeptu_test(NAME SOURCES ... [DEPS ...] [LABELS ...]): a GoogleTest executable registered with CTest.
function(zeptu_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    ZEPTU_TEST_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures"
    ZEPTU_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
endfunction()

# zeptu_test_folder(PREFIX DEPS ...): every "*_tests.cpp" file of the calling folder becomes one test
# executable PREFIX_<stem>, so that several suites can be added to a folder without editing this file.
function(zeptu_test_folder prefix)
  cmake_parse_arguments(F "" "" "DEPS;LABELS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_tests.cpp)
  foreach(_file IN LISTS _tests)
    get_filename_component(_stem ${_file} NAME_WE)
    zeptu_test(${prefix}_${_stem} SOURCES ${_file} DEPS ${F_DEPS} LABELS ${F_LABELS})
  endforeach()
endfunction()
