# The library exports exactly its public interface.
find_program(KETRA_FS_NM NAMES nm REQUIRED)
find_program(KETRA_FS_CXXFILT NAMES c++filt REQUIRED)
add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
        -DNM=${KETRA_FS_NM} -DCXXFILT=${KETRA_FS_CXXFILT}
        -DLIB=$<TARGET_FILE:ketra_filesystem>
        -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.txt
        -DOUT_DIR=${CMAKE_CURRENT_BINARY_DIR}
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_symbols.cmake)
