# Debian binary packages made by `cpack -G DEB` (the deb preset configures for
# the prefix /usr, so the library lands in the multiarch directory):
#   libketra-filesystem<SOVERSION>  the shared library with its SONAME
#   libketra-filesystem-dev         headers, link name, CMake package, pkg-config
# The version is the project's; the runtime package's dependencies are read
# from the library by dpkg-shlibdeps, and the development package needs the
# runtime package of its own version.
set(CPACK_PACKAGE_NAME ketra-filesystem)
set(CPACK_PACKAGE_VENDOR "ketra")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(KETRA_FS_PACKAGE_CONTACT "ketra::filesystem developers" CACHE STRING
    "Maintainer field of the Debian packages (Name <address>)")
set(CPACK_PACKAGE_CONTACT "${KETRA_FS_PACKAGE_CONTACT}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

# Each description is the project's one-line summary (the synopsis, which
# CPack puts first) followed by these paragraphs.
set(about "ketra::filesystem gives C++17 programs a path value class that checks every
name it is given and answers decomposition questions without touching the
disk, one exception class carrying the operation, the paths and the error
number, and file system operations for POSIX hosts that never overwrite.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libketra-filesystem${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "${about}

This package holds the shared library.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libketra-filesystem-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "${about}

This package holds the headers, the CMake package (find_package
ketra_filesystem, target ketra::filesystem) and the pkg-config file
ketra_filesystem.")

include(CPack)
