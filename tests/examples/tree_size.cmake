include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

# Links are counted, not followed: latest -> src is not walked a second time.
run_case(whole_tree RC 0
    STDOUT "^113 bytes in 4 files, 3 directories, 2 symbolic links\n$" ARGS tree)
run_case(subtree RC 0 STDOUT "^38 bytes in 2 files, 1 directory, 0 symbolic links\n$"
    ARGS tree/src)
run_case(empty_directory RC 0 STDOUT "^0 bytes in 0 files, 0 directories, 0 symbolic links\n$"
    ARGS tree/empty)
run_case(missing_directory RC 1
    STDERR "^tree_size: ketra::filesystem::recursive_directory_iterator constructor: \"nope\": No such file or directory\n$"
    ARGS nope)
run_case(not_a_directory RC 1 STDERR "\"tree/README.txt\": Not a directory" ARGS tree/README.txt)
run_case(no_argument RC 2 STDERR "^usage: tree_size \\[--jobs N\\] DIR" ARGS)
# --jobs walks on several threads and adds up the same.
run_case(whole_tree_jobs RC 0
    STDOUT "^113 bytes in 4 files, 3 directories, 2 symbolic links\n$" ARGS --jobs 3 tree)
run_case(jobs_chosen_by_the_library RC 0
    STDOUT "^113 bytes in 4 files, 3 directories, 2 symbolic links\n$" ARGS --jobs 0 tree)
run_case(missing_directory_jobs RC 1
    STDERR "^tree_size: ketra::filesystem::recursive_directory_iterator constructor: \"nope\": No such file or directory\n$"
    ARGS --jobs 2 nope)
run_case(bad_jobs RC 2 STDERR "^tree_size: --jobs takes a number" ARGS --jobs many tree)

# A directory that cannot be read is reported and skipped; the rest is
# still added up. Permissions do not stop root, so as root the program runs
# as an unprivileged user.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
find_program(SETPRIV setpriv)
if(uid STREQUAL "0" AND NOT SETPRIV)
    message(STATUS "case unreadable_directory: skipped, no setpriv to drop privileges")
    return()
endif()
execute_process(COMMAND chmod 0 "${WORK_DIR}/tree/src/util")
set(launch "")
if(uid STREQUAL "0")
    set(launch --reuid=65534 --regid=65534 --clear-groups "${PROGRAM}")
    set(PROGRAM "${SETPRIV}")
endif()
run_case(unreadable_directory RC 1
    STDOUT "^100 bytes in 3 files, 3 directories, 2 symbolic links\n$"
    STDERR "^tree_size: ketra::filesystem::recursive_directory_iterator::operator\\+\\+: \"tree/src/util\": Permission denied\n$"
    ARGS ${launch} tree)
run_case(unreadable_directory_jobs RC 1
    STDOUT "^100 bytes in 3 files, 3 directories, 2 symbolic links\n$"
    STDERR "^tree_size: ketra::filesystem::recursive_directory_iterator::operator\\+\\+: \"tree/src/util\": Permission denied\n$"
    ARGS ${launch} --jobs 2 tree)
execute_process(COMMAND chmod 755 "${WORK_DIR}/tree/src/util")
