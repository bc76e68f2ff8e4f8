# Checks that the library keeps the ABI of a release: builds the release's
# sources, taken from git, with the same compiler and flags as this build,
# then compares the two shared libraries' debug information with abidiff,
# limited to the types of the public headers. Added functions and types pass;
# anything removed or changed fails.
# Called as: cmake -DGIT=... -DABIDIFF=... -DSOURCE_DIR=... -DBASELINE=<commit>
#   -DBASELINE_NAME=... -DWORK_DIR=... -DLIB=... -DGENERATOR=... -DCXX=...
#   -DCXX_FLAGS=... -DBUILD_TYPE=... -P check_abi.cmake

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed (${rc}): ${command}")
    endif()
endfunction()

# The release's sources, exported from git once per baseline commit. A shallow
# clone may lack the commit; with no network to fetch it from, say so.
execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} cat-file -e "${BASELINE}^{commit}"
    RESULT_VARIABLE missing ERROR_QUIET)
if(missing)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --is-shallow-repository
        OUTPUT_VARIABLE shallow OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(shallow STREQUAL "true")
        message(FATAL_ERROR "${SOURCE_DIR} is a shallow clone without commit ${BASELINE} "
            "(${BASELINE_NAME}), the ABI baseline: clone the repository with its history, "
            "or run `git fetch --unshallow` where the origin is reachable")
    endif()
    message(FATAL_ERROR "commit ${BASELINE} (${BASELINE_NAME}), the ABI baseline, is not in "
        "the git history of ${SOURCE_DIR}: a git clone with the project's history is needed")
endif()
set(src ${WORK_DIR}/src)
set(build ${WORK_DIR}/build)
set(stamp ${WORK_DIR}/baseline-commit)
set(have "")
if(EXISTS ${stamp})
    file(READ ${stamp} have)
endif()
if(NOT have STREQUAL BASELINE)
    file(REMOVE_RECURSE ${WORK_DIR})
    file(MAKE_DIRECTORY ${src})
    run(${GIT} -C ${SOURCE_DIR} archive --format=tar -o ${WORK_DIR}/src.tar ${BASELINE})
    run(${CMAKE_COMMAND} -E chdir ${src} ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/src.tar)
    file(REMOVE ${WORK_DIR}/src.tar)
    file(WRITE ${stamp} "${BASELINE}")
endif()

# The release's library alone, built as this one is.
run(${CMAKE_COMMAND} -S ${src} -B ${build} -G ${GENERATOR} -Wno-dev
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}"
    -DKETRA_FS_BUILD_TESTS=OFF -DKETRA_FS_BUILD_EXAMPLES=OFF -DKETRA_FS_BUILD_BENCH=OFF
    OUTPUT_QUIET)
run(${CMAKE_COMMAND} --build ${build} --target ketra_filesystem OUTPUT_QUIET)
file(GLOB baseline_lib ${build}/libketra_filesystem.so.*.*.*)
if(NOT baseline_lib)
    message(FATAL_ERROR "no library built in ${build}")
endif()

set(compare ${ABIDIFF} --fail-no-debug-info
    --headers-dir1 ${src}/include --headers-dir2 ${SOURCE_DIR}/include ${baseline_lib} ${LIB})
# The whole report first, additions included, for the log.
message("${BASELINE_NAME} (${BASELINE}) against this build:")
execute_process(COMMAND ${compare} RESULT_VARIABLE rc)
# abidiff's status is a bit set: 1 an error, 2 a usage error, 4 an ABI change,
# 8 an incompatible one. Additions count as changes too, so the verdict comes
# from a second run that leaves them out: any change left fails.
if(rc EQUAL 0)
    message("no ABI change")
    return()
endif()
math(EXPR tool_error "${rc} & 3")
if(tool_error)
    message(FATAL_ERROR "abidiff could not compare the libraries (status ${rc})")
endif()
execute_process(COMMAND ${compare} --no-added-syms OUTPUT_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the library does not keep the ABI of ${BASELINE_NAME}: the report above "
        "shows what was removed or changed (abidiff status ${rc}); only additions are allowed")
endif()
message("only additions: the ABI of ${BASELINE_NAME} is kept")
