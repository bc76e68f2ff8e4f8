# Each example program runs on a small directory tree and must answer as a
# user expects: the right output, a one-line message on stderr and a
# non-zero exit for bad input.
if(KETRA_FS_BUILD_EXAMPLES)
    foreach(example IN ITEMS list_dir copy_tree path_explorer tree_size publish_upload)
        add_test(NAME example_${example}
            COMMAND ${CMAKE_COMMAND}
                -DPROGRAM=$<TARGET_FILE:ketra_fs_${example}>
                -DFIXTURE=${PROJECT_SOURCE_DIR}/examples/make_fixture.cmake
                -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/example-${example}
                -P ${CMAKE_CURRENT_SOURCE_DIR}/examples/${example}.cmake)
    endforeach()
endif()
