# The library exports exactly its public interface.
find_program(KETRA_FS_NM NAMES nm REQUIRED)
find_program(KETRA_FS_CXXFILT NAMES c++filt REQUIRED)

# The list names std::time_t, std::size_t, std::int64_t and std::uint64_t
# where they appear; which built-in type each one is differs between hosts
# (time_t and int64_t are long long on i386, long on x86-64), so the check is
# told this build's spellings.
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
ketra_fs_type_spelling(int64_t_spelling std::int64_t cstdint "long" "long long")
ketra_fs_type_spelling(uint64_t_spelling std::uint64_t cstdint "unsigned long" "unsigned long long")

add_test(NAME exported_symbols
    COMMAND ${CMAKE_COMMAND}
        -DNM=${KETRA_FS_NM} -DCXXFILT=${KETRA_FS_CXXFILT}
        -DLIB=$<TARGET_FILE:ketra_filesystem>
        -DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/exported_symbols.txt
        -DOUT_DIR=${CMAKE_CURRENT_BINARY_DIR}
        "-DTIME_T=${time_t_spelling}" "-DSIZE_T=${size_t_spelling}"
        "-DINT64_T=${int64_t_spelling}" "-DUINT64_T=${uint64_t_spelling}"
        -P ${CMAKE_CURRENT_SOURCE_DIR}/check_symbols.cmake)
