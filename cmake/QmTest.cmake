# The exit code with which a test program says "skipped" to CTest.
set(QM_TEST_SKIPPED_EXIT_CODE 77)

# qm_add_test(NAME name SOURCES a.cpp b.cpp LIBS lib1 lib2 [LABELS l1 l2] [ENV K=V ...])
# Builds a GoogleTest program and registers it with CTest. A program in which a
# test called GTEST_SKIP and none failed counts as skipped, not passed (its main
# exits with the skip code; see tests/support/test_status.h), and scripts/test.sh
# lists the skipped tests with their reasons at the end.
function(qm_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock qm_test_main)
  target_compile_definitions(${T_NAME} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 600 SKIP_RETURN_CODE ${QM_TEST_SKIPPED_EXIT_CODE})
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_ENV)
    set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${T_ENV}")
  endif()
endfunction()

# qm_add_benchmark(NAME name SOURCES ... LIBS ...): Google Benchmark program, not a test.
function(qm_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${B_NAME} PRIVATE
    QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()

# qm_layer_library(name folder LIBS ...): a STATIC library of the folder's *.cpp
# (an INTERFACE library while the folder has none yet, so the tree always configures).
function(qm_layer_library name folder)
  cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
