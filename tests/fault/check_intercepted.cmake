# Every C library function that the library imports either is replaced by the
# fault injector or is known not to touch the file system, so that no system
# call of a new operation escapes the sweeps unnoticed.
# Called as: cmake -DNM=... -DLIB=... -DINJECTOR=... -P check_intercepted.cmake
execute_process(COMMAND ${NM} -D --undefined-only ${LIB} OUTPUT_VARIABLE imported RESULT_VARIABLE rc1)
execute_process(COMMAND ${NM} -D --defined-only ${INJECTOR} OUTPUT_VARIABLE replaced RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
    message(FATAL_ERROR "nm failed")
endif()
# Not file system calls: the C++ runtime, sanitizer and coverage runtimes,
# errno, memory and string functions, dirfd, which cannot fail on a stream
# the library opened, the 64-bit division helpers of 32-bit targets,
# getenv and getrlimit, which read the process's own environment and limits,
# and the thread library's locks and threads.
set(harmless "^(_Z|__cxa_|_ITM_|__gmon_start__|_Unwind_|__gxx_personality|__errno_location$|__libc_single_threaded$|mem|str|dirfd$|getenv$|getrlimit(64)?$|pthread_|__asan|__ubsan|__tsan|__sanitizer|__gcov|__stack_chk_fail$|abort$|malloc$|free$|calloc$|realloc$|__assert_fail$|__u?(div|mod)di3$)")
string(REGEX MATCHALL "[^\n]+" lines "${imported}")
set(missing "")
foreach(line IN LISTS lines)
    if(NOT line MATCHES "^ +[Uw] ([^@ ]+)")
        continue()
    endif()
    set(name "${CMAKE_MATCH_1}")
    if(name MATCHES "${harmless}")
        continue()
    endif()
    if(NOT replaced MATCHES "[0-9a-f]+ T ${name}\n")
        list(APPEND missing "${name}")
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "imported but not replaced by the fault injector: ${missing}")
endif()
message("every file system call the library imports is replaced by the fault injector")
