# Compares the library's exported symbols with exported_symbols.txt.
# Called as: cmake -DNM=... -DCXXFILT=... -DLIB=... -DEXPECTED=... -DOUT_DIR=...
#   -DTIME_T=... -DSIZE_T=... -DINT64_T=... -DUINT64_T=... -P check_symbols.cmake
# TIME_T, SIZE_T, INT64_T and UINT64_T are this build's spellings of
# std::time_t, std::size_t, std::int64_t and std::uint64_t, which the list
# writes by name. The demangled names are brought to one form
# for both standard libraries: libstdc++ spells std::string
# std::__cxx11::basic_string<...> and tags it [abi:cxx11]; libc++ puts all of
# std in the inline namespace std::__1 and tags some names [abi:v<version>].
foreach(type TIME_T SIZE_T INT64_T UINT64_T)
    if(NOT ${type})
        message(FATAL_ERROR "${type} must give this build's spelling of the type")
    endif()
endforeach()
execute_process(COMMAND ${NM} -D --defined-only ${LIB}
    OUTPUT_VARIABLE raw RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIB}")
endif()
file(WRITE ${OUT_DIR}/symbols.raw "${raw}")
execute_process(COMMAND ${CXXFILT} INPUT_FILE ${OUT_DIR}/symbols.raw
    OUTPUT_VARIABLE demangled RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "c++filt failed")
endif()
string(REPLACE "std::__1::" "std::" demangled "${demangled}")
string(REPLACE "std::__cxx11::" "std::" demangled "${demangled}")
string(REPLACE "std::basic_string<char, std::char_traits<char>, std::allocator<char> >"
    "std::string" demangled "${demangled}")
string(REGEX REPLACE "\\[abi:[^]]*\\]" "" demangled "${demangled}")
string(REPLACE "\n" ";" lines "${demangled}")
set(ours "")
set(foreign "")
foreach(line IN LISTS lines)
    # "<address> <type> <name>"
    if(NOT line MATCHES "^[0-9a-f]+ [A-Za-z] (.*)$")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "ketra::")
        list(APPEND ours "${name}")
    elseif(name MATCHES "^__gcov_" OR name STREQUAL "mangle_path")
        # The coverage runtime that a coverage build links into the library.
    elseif(name MATCHES "^(__bss_start|_edata|_end)$")
        # Section boundaries that the linker defines (and exports when clang drives it).
    elseif(NOT name MATCHES "(^|[ :])std::" AND NOT name MATCHES "^__gnu_cxx::")
        # Template instantiations of the standard library are weak and shared
        # with every other user of it; anything else is a leak of our own.
        list(APPEND foreign "${name}")
    endif()
endforeach()
list(REMOVE_DUPLICATES ours)
list(SORT ours)

file(STRINGS ${EXPECTED} expected REGEX "^[^#]")
list(TRANSFORM expected REPLACE "std::time_t" "${TIME_T}")
list(TRANSFORM expected REPLACE "std::size_t" "${SIZE_T}")
list(TRANSFORM expected REPLACE "std::int64_t" "${INT64_T}")
list(TRANSFORM expected REPLACE "std::uint64_t" "${UINT64_T}")
list(SORT expected)

set(missing ${expected})
list(REMOVE_ITEM missing ${ours})
set(extra ${ours})
list(REMOVE_ITEM extra ${expected})
set(failed FALSE)
foreach(s IN LISTS missing)
    message("missing export: ${s}")
    set(failed TRUE)
endforeach()
foreach(s IN LISTS extra)
    message("unexpected export: ${s}")
    set(failed TRUE)
endforeach()
foreach(s IN LISTS foreign)
    message("unexpected export: ${s}")
    set(failed TRUE)
endforeach()
if(failed)
    message(FATAL_ERROR "the exported symbols differ from ${EXPECTED}")
endif()
list(LENGTH ours n)
message("exported symbols match (${n} names)")
