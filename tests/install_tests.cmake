# The installed package works for a consumer, through find_package and pkg-config.
# Sanitizer builds are left out: the consumer is built without the runtimes.
# The consumer gets this build's compiler flags (-m32, -stdlib=libc++) and
# nothing else: what else it needs must come from the package.
if(NOT KETRA_FS_SANITIZE)
    find_program(KETRA_FS_PKG_CONFIG NAMES pkg-config)
    if(KETRA_FS_PKG_CONFIG)
        add_test(NAME install_and_consume
            COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/consumer/run.sh
                ${PROJECT_BINARY_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/consumer
                ${CMAKE_CURRENT_BINARY_DIR}/consumer-work ${CMAKE_CXX_COMPILER}
                "${CMAKE_CXX_FLAGS}")
        # The same with an absolute libdir, where the pkg-config file cannot
        # reach the prefix relative to itself.
        add_test(NAME install_with_absolute_libdir_and_consume
            COMMAND sh ${CMAKE_CURRENT_SOURCE_DIR}/consumer/absolute_libdir.sh
                ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/consumer
                ${CMAKE_CURRENT_BINARY_DIR}/consumer-absolute-libdir ${CMAKE_CXX_COMPILER}
                "${CMAKE_CXX_FLAGS}")
    else()
        message(WARNING "pkg-config not found: the install test is not registered")
    endif()
endif()
