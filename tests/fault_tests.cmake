# Fault sweeps: every system call and every allocation an operation makes is
# made to fail in turn. The system-call injector is a shared library of its
# own that replaces the C library's calls for the sweep program only; the
# library under test is built and linked exactly as everywhere else.
add_library(ketra_fault SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fault/fault_injection.cpp)
target_include_directories(ketra_fault PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fault)
target_link_libraries(ketra_fault PRIVATE ${CMAKE_DL_LIBS})
ketra_fs_warnings(ketra_fault)
# Sanitizer runtimes call some of these functions while they start up, before
# instrumented code may run, so the injector itself is never instrumented.
target_compile_options(ketra_fault PRIVATE -fno-sanitize=all)

foreach(name syscall_sweep alloc_sweep)
    add_executable(${name} ${CMAKE_CURRENT_SOURCE_DIR}/fault/${name}.cpp
        ${CMAKE_CURRENT_SOURCE_DIR}/fault/failing_new.cpp)
    target_link_libraries(${name} PRIVATE ketra::filesystem ketra_fs_test_support
        GTest::gtest GTest::gtest_main ${CMAKE_DL_LIBS})
    target_compile_definitions(${name} PRIVATE _FILE_OFFSET_BITS=64)
    ketra_fs_warnings(${name})
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30)
endforeach()
target_link_libraries(syscall_sweep PRIVATE ketra_fault)
# The cases of the status records and the tree walk join the same sweep.
target_sources(syscall_sweep PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/fault/walk_sweep.cpp)

# No system call of the library escapes the injector. A coverage build is left
# out: its runtime, linked into the library, writes files of its own.
if(NOT CMAKE_CXX_FLAGS MATCHES "--coverage")
    find_program(KETRA_FS_FAULT_NM NAMES nm REQUIRED)
    add_test(NAME fault_injector_replaces_every_import
        COMMAND ${CMAKE_COMMAND} -DNM=${KETRA_FS_FAULT_NM} -DLIB=$<TARGET_FILE:ketra_filesystem>
            -DINJECTOR=$<TARGET_FILE:ketra_fault>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/fault/check_intercepted.cmake)
endif()
