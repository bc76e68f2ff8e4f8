include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

set(time "[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]")
# Sorted by name; a dangling link has no size and time; a link to a
# directory, like a directory, has no size; a name the default check would
# refuse is listed all the same.
run_case(listing RC 0
    STDOUT "^file +31  ${time}  README.txt\nlink +-  - +  broken\ndir +-  ${time}  empty\nlink +-  ${time}  latest\nfile +44  ${time}  notes 2026.txt\ndir +-  ${time}  src\n6 entries\n$"
    ARGS tree)
run_case(empty_directory RC 0 STDOUT "^0 entries\n$" ARGS tree/empty)
run_case(missing_directory RC 1
    STDERR "^list_dir: ketra::filesystem::recursive_directory_iterator constructor: \"nope\": No such file or directory\n$"
    ARGS nope)
run_case(not_a_directory RC 1
    STDERR "recursive_directory_iterator constructor: \"tree/README.txt\": Not a directory"
    ARGS tree/README.txt)
run_case(no_argument RC 2 STDERR "^usage: list_dir DIR" ARGS)
run_case(two_arguments RC 2 STDERR "^usage: list_dir DIR" ARGS tree tree)
# The kind of every entry comes from the directory read: a FIFO is one.
file(MAKE_DIRECTORY "${WORK_DIR}/kinds")
execute_process(COMMAND mkfifo "${WORK_DIR}/kinds/pipe" RESULT_VARIABLE mkfifo_rc)
check("mkfifo" mkfifo_rc EQUAL 0)
run_case(fifo RC 0 STDOUT "^fifo +0  ${time}  pipe\n1 entry\n$" ARGS kinds)
