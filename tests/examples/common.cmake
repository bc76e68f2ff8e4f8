# Shared by the example checks: builds the fixture tree in WORK_DIR and
# provides run_case(). Expects -DPROGRAM, -DFIXTURE and -DWORK_DIR.
foreach(var IN ITEMS PROGRAM FIXTURE WORK_DIR)
    if(NOT ${var})
        message(FATAL_ERROR "pass -D${var}=...")
    endif()
endforeach()
set(DIR "${WORK_DIR}")
include("${FIXTURE}")
get_filename_component(program_name "${PROGRAM}" NAME_WE)

# run_case(<name> RC <exit code> [STDOUT <regex>...] [STDERR <regex>...]
#          ARGS <argument>...)
# Runs PROGRAM in WORK_DIR. Every STDOUT/STDERR regex must match. Without
# STDERR regexes stderr must be empty; with them it must be one line that
# starts with the program's name or with "usage:".
function(run_case name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "RC" "STDOUT;STDERR;ARGS")
    execute_process(COMMAND "${PROGRAM}" ${arg_ARGS}
        WORKING_DIRECTORY "${WORK_DIR}"
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    set(problems "")
    if(NOT rc STREQUAL arg_RC)
        string(APPEND problems "\n  exit code ${rc}, expected ${arg_RC}")
    endif()
    foreach(re IN LISTS arg_STDOUT)
        if(NOT out MATCHES "${re}")
            string(APPEND problems "\n  stdout does not match: ${re}")
        endif()
    endforeach()
    if(arg_STDERR)
        if(NOT err MATCHES "^(${program_name}|usage): [^\n]+\n$")
            string(APPEND problems "\n  stderr is not one line from ${program_name}")
        endif()
        foreach(re IN LISTS arg_STDERR)
            if(NOT err MATCHES "${re}")
                string(APPEND problems "\n  stderr does not match: ${re}")
            endif()
        endforeach()
    elseif(NOT err STREQUAL "")
        string(APPEND problems "\n  unexpected stderr")
    endif()
    if(problems)
        message(SEND_ERROR "case ${name}:${problems}\n--- stdout:\n${out}--- stderr:\n${err}---")
    else()
        message(STATUS "case ${name}: ok")
    endif()
endfunction()

# check(<name> <condition>...) fails the test when the condition is false.
macro(check name)
    if(NOT (${ARGN}))
        message(SEND_ERROR "check ${name} failed: ${ARGN}")
    endif()
endmacro()
