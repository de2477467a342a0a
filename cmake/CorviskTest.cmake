# corvisk_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# One test binary, registered with CTest as one test per GoogleTest case.
function(corvisk_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # Test code is compiled without optimisation: most of a build's time went
  # into optimising GoogleMock's templates, and the code under test, built
  # in its own libraries, keeps the build's level.
  target_compile_options(${T_NAME} PRIVATE -O0)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  include(GoogleTest)
  gtest_discover_tests(${T_NAME}
    WORKING_DIRECTORY ${CORVISK_BIN_DIR}
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}"
    # Test names carry the parameter's name, never a dump of its value.
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60)
endfunction()
