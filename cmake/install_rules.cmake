# Installation and packaging of the library, included by the top-level
# CMakeLists.txt when KETRA_FS_INSTALL is on (by default only when the library
# is the top-level project, not when another project embeds it).
# Two install components: "runtime" is the versioned shared library that
# programs load, "development" everything needed to build against it (headers,
# the unversioned link name, the CMake package and the pkg-config file).
set(KETRA_FS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ketra_filesystem)
set(KETRA_FS_HEADER_PARENT ${CMAKE_INSTALL_INCLUDEDIR}/ketra)
install(TARGETS ketra_filesystem EXPORT ketra_filesystemTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT runtime NAMELINK_COMPONENT development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
# The headers go to include/ketra/filesystem/, a directory of the project's
# own; both packages put include/ketra on the include path, so that users
# write #include "filesystem/path.hpp" wherever the library comes from.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/filesystem DESTINATION ${KETRA_FS_HEADER_PARENT}
    COMPONENT development
    FILES_MATCHING PATTERN "*.hpp")
install(EXPORT ketra_filesystemTargets
    NAMESPACE ketra::
    FILE ketra_filesystemTargets.cmake
    DESTINATION ${KETRA_FS_CMAKE_DIR}
    COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/ketra_filesystemConfig.cmake.in
    ${PROJECT_BINARY_DIR}/ketra_filesystemConfig.cmake
    INSTALL_DESTINATION ${KETRA_FS_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ketra_filesystemConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
    ${PROJECT_BINARY_DIR}/ketra_filesystemConfig.cmake
    ${PROJECT_BINARY_DIR}/ketra_filesystemConfigVersion.cmake
    DESTINATION ${KETRA_FS_CMAKE_DIR}
    COMPONENT development)
# The pkg-config file finds its prefix relative to itself, so an installed
# tree can be moved (or installed with --prefix) and still be found. An
# absolute libdir fixes where the file lies, so the prefix is then the
# configured one; either directory, when absolute, is written as it is.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(KETRA_FS_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
    file(RELATIVE_PATH pc_to_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
    string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
    set(KETRA_FS_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
endif()
set(KETRA_FS_PC_LIBDIR "\${prefix}")
set(KETRA_FS_PC_INCLUDEDIR "\${prefix}")
cmake_path(APPEND KETRA_FS_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}") # an absolute one replaces
cmake_path(APPEND KETRA_FS_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
list(TRANSFORM KETRA_FS_INTERFACE_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE KETRA_FS_PC_DEFINES)
list(JOIN KETRA_FS_PC_DEFINES " " KETRA_FS_PC_DEFINES)
configure_file(${CMAKE_CURRENT_LIST_DIR}/ketra_filesystem.pc.in ${PROJECT_BINARY_DIR}/ketra_filesystem.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/ketra_filesystem.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    COMPONENT development)
if(PROJECT_IS_TOP_LEVEL)
    include(${CMAKE_CURRENT_LIST_DIR}/debian_package.cmake)
endif()
