# The library works for a consumer however it is taken: installed, through
# find_package and pkg-config, and embedded in a parent project, through
# add_subdirectory and FetchContent. Sanitizer builds are left out: the
# consumer is built without the runtimes. The consumer gets this build's
# compiler flags (-m32, -stdlib=libc++) and nothing else: what else it needs
# must come from the package or the library's targets.
if(KETRA_FS_SANITIZE)
    return()
endif()
set(consumer_dir ${CMAKE_CURRENT_SOURCE_DIR}/consumer)
if(KETRA_FS_INSTALL)
    find_program(KETRA_FS_PKG_CONFIG NAMES pkg-config)
    if(KETRA_FS_PKG_CONFIG)
        add_test(NAME install_and_consume
            COMMAND sh ${consumer_dir}/run.sh
                ${PROJECT_BINARY_DIR} ${consumer_dir}
                ${CMAKE_CURRENT_BINARY_DIR}/consumer-work ${CMAKE_CXX_COMPILER}
                "${CMAKE_CXX_FLAGS}")
        # The same with an absolute libdir, where the pkg-config file cannot
        # reach the prefix relative to itself.
        add_test(NAME install_with_absolute_libdir_and_consume
            COMMAND sh ${consumer_dir}/absolute_libdir.sh
                ${PROJECT_SOURCE_DIR} ${consumer_dir}
                ${CMAKE_CURRENT_BINARY_DIR}/consumer-absolute-libdir ${CMAKE_CXX_COMPILER}
                "${CMAKE_CXX_FLAGS}")
    else()
        message(WARNING "pkg-config not found: the install tests are not registered")
    endif()
endif()
# Embedded with its install rules off (the default there), and with them on.
add_test(NAME embed_with_add_subdirectory_and_consume
    COMMAND sh ${consumer_dir}/embed.sh add_subdirectory ${PROJECT_SOURCE_DIR} ${consumer_dir}
        ${CMAKE_CURRENT_BINARY_DIR}/consumer-add-subdirectory ${CMAKE_CXX_COMPILER}
        "${CMAKE_CXX_FLAGS}" "" ${KETRA_FS_BUILD_BENCH})
add_test(NAME embed_with_fetchcontent_and_consume
    COMMAND sh ${consumer_dir}/embed.sh FetchContent ${PROJECT_SOURCE_DIR} ${consumer_dir}
        ${CMAKE_CURRENT_BINARY_DIR}/consumer-fetchcontent ${CMAKE_CXX_COMPILER}
        "${CMAKE_CXX_FLAGS}" ON ${KETRA_FS_BUILD_BENCH})
