# Fault sweeps: every system call and every allocation an operation makes is
# made to fail in turn. The system-call injector is a shared library of its
# own that replaces the C library's calls for the sweep program only; the
# library under test is built and linked exactly as everywhere else.
add_library(ketra_fs_fault SHARED ${CMAKE_CURRENT_SOURCE_DIR}/fault/fault_injection.cpp)
target_include_directories(ketra_fs_fault PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/fault)
target_link_libraries(ketra_fs_fault PRIVATE ${CMAKE_DL_LIBS})
ketra_fs_warnings(ketra_fs_fault)
# Sanitizer runtimes call some of these functions while they start up, before
# instrumented code may run, so the injector itself is never instrumented.
target_compile_options(ketra_fs_fault PRIVATE -fno-sanitize=all)

# One program: the sweep's tests, then one file of cases for each topic, named
# after the topic's own tests.
ketra_fs_test_program(syscall_sweep fault/syscall_sweep.cpp
    fault/status_queries_sweep.cpp
    fault/modifying_operations_sweep.cpp
    fault/create_directories_sweep.cpp
    fault/atomic_publish_sweep.cpp
    fault/temp_directory_sweep.cpp
    fault/directory_iterator_sweep.cpp
    fault/remove_all_sweep.cpp
    fault/links_sweep.cpp
    fault/permissions_sweep.cpp
    fault/last_write_time_ns_sweep.cpp
    fault/working_directory_sweep.cpp
    fault/walk_sweep.cpp
    fault/directory_sweep.cpp
    fault/resolution_sweep.cpp
    fault/tree_copy_sweep.cpp
    fault/walk_parallel_sweep.cpp
    fault/failing_new.cpp LIBRARIES ketra_fs_fault ${CMAKE_DL_LIBS})
ketra_fs_test_program(alloc_sweep fault/alloc_sweep.cpp fault/failing_new.cpp
    LIBRARIES ${CMAKE_DL_LIBS})

# No system call of the library escapes the injector. A coverage build is left
# out: its runtime, linked into the library, writes files of its own.
if(NOT KETRA_FS_COVERAGE)
    find_program(KETRA_FS_FAULT_NM NAMES nm REQUIRED)
    add_test(NAME fault_injector_replaces_every_import
        COMMAND ${CMAKE_COMMAND} -DNM=${KETRA_FS_FAULT_NM} -DLIB=$<TARGET_FILE:ketra_filesystem>
            -DINJECTOR=$<TARGET_FILE:ketra_fs_fault>
            -P ${CMAKE_CURRENT_SOURCE_DIR}/fault/check_intercepted.cmake)
endif()
