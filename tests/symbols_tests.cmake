# The library exports exactly its public interface.
find_program(KETRA_FS_NM NAMES nm REQUIRED)
find_program(KETRA_FS_CXXFILT NAMES c++filt REQUIRED)

# The list names std::time_t and std::size_t where they appear; which built-in
# type each one is differs between hosts (time_t is long long on 32-bit hosts
# with a 64-bit time_t), so the check is told this build's spelling.
include(CheckCXXSourceCompiles)
function(ketra_fs_type_spelling out type header)
    set(CMAKE_REQUIRED_QUIET ON)
    list(TRANSFORM KETRA_FS_INTERFACE_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE CMAKE_REQUIRED_DEFINITIONS)
    foreach(candidate IN LISTS ARGN)
        string(MAKE_C_IDENTIFIER "KETRA_FS_${type}_IS_${candidate}" result)
        check_cxx_source_compiles("#include <${header}>\n#include <type_traits>
            static_assert(std::is_same<${type}, ${candidate}>::value, \"\");
            int main() { return 0; }" ${result})
        if(${result})
            set(${out} "${candidate}" PARENT_SCOPE)
            return()
        endif()
    endforeach()
    message(FATAL_ERROR "${type} is none of: ${ARGN}")
endfunction()
ketra_fs_type_spelling(time_t_spelling std::time_t ctime "long" "long long" "int")
ketra_fs_type_spelling(size_t_spelling std::size_t cstddef "unsigned long" "unsigned int")

add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
        -DNM=${KETRA_FS_NM} -DCXXFILT=${KETRA_FS_CXXFILT}
        -DLIB=$<TARGET_FILE:ketra_filesystem>
        -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.txt
        -DOUT_DIR=${CMAKE_CURRENT_BINARY_DIR}
        "-DTIME_T=${time_t_spelling}" "-DSIZE_T=${size_t_spelling}"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_symbols.cmake)
