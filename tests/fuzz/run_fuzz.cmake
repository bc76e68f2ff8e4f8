# Runs a libFuzzer binary for SECONDS seconds over a fresh copy of the SEEDS
# corpus in WORK_DIR; crash reproducers are written there too.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/corpus ${WORK_DIR}/artifacts)
file(GLOB seeds ${SEEDS}/*)
file(COPY ${seeds} DESTINATION ${WORK_DIR}/corpus)
execute_process(
    COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
        -max_len=256 -print_final_stats=1 -artifact_prefix=${WORK_DIR}/artifacts/
        ${WORK_DIR}/corpus
    WORKING_DIRECTORY ${WORK_DIR}
    RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${FUZZER} failed (${rc}); reproducers in ${WORK_DIR}/artifacts")
endif()
