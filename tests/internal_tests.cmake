# Tests of the library's private units, whose functions the shared library
# does not export: such a program links a static copy of the units it tests
# (built from the same sources with the same flags) in place of the shared
# library.
add_library(ketra_fs_report_units STATIC
    ${PROJECT_SOURCE_DIR}/libs/filesystem/src/exception.cpp
    ${PROJECT_SOURCE_DIR}/libs/filesystem/src/path_posix_windows.cpp)
target_include_directories(ketra_fs_report_units PUBLIC
    ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/libs/filesystem/src)
target_compile_definitions(ketra_fs_report_units PUBLIC ${KETRA_FS_INTERFACE_DEFINITIONS})
target_compile_features(ketra_fs_report_units PUBLIC cxx_std_17)
ketra_fs_warnings(ketra_fs_report_units)

# Reporting a failure into an error, with the one replacement operator new.
add_executable(ketra_fs_report_test ${CMAKE_CURRENT_SOURCE_DIR}/internal/report_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/fault/failing_new.cpp)
set_target_properties(ketra_fs_report_test PROPERTIES OUTPUT_NAME report_test)
target_include_directories(ketra_fs_report_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fault)
target_link_libraries(ketra_fs_report_test PRIVATE ketra_fs_report_units ketra_fs_test_support
    GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
ketra_fs_warnings(ketra_fs_report_test)
gtest_discover_tests(ketra_fs_report_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
