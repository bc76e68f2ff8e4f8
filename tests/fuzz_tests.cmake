# libFuzzer targets, built only with KETRA_FS_BUILD_FUZZ=ON and clang. The
# smoke test runs the fuzzer for a bounded time over a copy of the seed
# corpus, so that new inputs never land in the source tree.
if(NOT KETRA_FS_BUILD_FUZZ)
    return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(STATUS "KETRA_FS_BUILD_FUZZ needs clang (compiler is ${CMAKE_CXX_COMPILER_ID}); "
        "fuzz targets skipped")
    return()
endif()

# Coverage feedback from the library itself, not only from the target.
target_compile_options(ketra_filesystem PRIVATE -fsanitize=fuzzer-no-link)

add_executable(ketra_fs_path_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/path_fuzz.cpp)
target_link_libraries(ketra_fs_path_fuzz PRIVATE ketra::filesystem ketra_fs_test_support)
target_compile_options(ketra_fs_path_fuzz PRIVATE -fsanitize=fuzzer)
target_link_options(ketra_fs_path_fuzz PRIVATE -fsanitize=fuzzer)
ketra_fs_warnings(ketra_fs_path_fuzz)

set(KETRA_FS_FUZZ_SECONDS 15 CACHE STRING "Seconds the fuzz smoke test runs")
add_test(NAME path_fuzz_smoke
    COMMAND ${CMAKE_COMMAND}
        -DFUZZER=$<TARGET_FILE:ketra_fs_path_fuzz>
        -DSEEDS=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus
        -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/path_fuzz_work
        -DSECONDS=${KETRA_FS_FUZZ_SECONDS}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzz.cmake)
set_tests_properties(path_fuzz_smoke PROPERTIES LABELS fuzz TIMEOUT 120)
