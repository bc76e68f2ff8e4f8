include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

# A mode and a time to the nanosecond that the copy must keep, and a FIFO
# that it must skip.
execute_process(COMMAND chmod 0640 "${WORK_DIR}/tree/README.txt")
execute_process(COMMAND chmod 0700 "${WORK_DIR}/tree/src/util")
execute_process(COMMAND touch -m -d "2001-02-03 04:05:06.123456789" "${WORK_DIR}/tree/src/main.cpp")
execute_process(COMMAND mkfifo "${WORK_DIR}/tree/pipe")
# Link texts that a path would rewrite ("./src" and "src/" both as "src").
file(CREATE_LINK "./src" "${WORK_DIR}/tree/dot_src" SYMBOLIC)
file(CREATE_LINK "src/" "${WORK_DIR}/tree/src_slash" SYMBOLIC)
# The target's parent must exist.
file(MAKE_DIRECTORY "${WORK_DIR}/out")
run_case(copy RC 0
    STDOUT "^copied 4 files \\(113 bytes\\), 3 directories and 4 symbolic links into \"out/new\"; skipped 1 entry\n$"
    ARGS tree out/new)
execute_process(COMMAND stat -c "%a %y" "${WORK_DIR}/tree/README.txt" "${WORK_DIR}/tree/src/util"
        "${WORK_DIR}/tree/src/main.cpp" OUTPUT_VARIABLE original_meta)
execute_process(COMMAND stat -c "%a %y" "${WORK_DIR}/out/new/README.txt" "${WORK_DIR}/out/new/src/util"
        "${WORK_DIR}/out/new/src/main.cpp" OUTPUT_VARIABLE copied_meta)
check("modes and times kept" original_meta STREQUAL copied_meta)
check("time to the nanosecond" copied_meta MATCHES "2001-02-03 04:05:06.123456789")
file(READ_SYMLINK "${WORK_DIR}/out/new/latest" latest_text)
file(READ_SYMLINK "${WORK_DIR}/out/new/broken" broken_text)
file(READ_SYMLINK "${WORK_DIR}/out/new/dot_src" dot_src_text)
file(READ_SYMLINK "${WORK_DIR}/out/new/src_slash" src_slash_text)
check("links copied as links, their text as it was"
      latest_text STREQUAL "src" AND broken_text STREQUAL "nowhere"
      AND dot_src_text STREQUAL "./src" AND src_slash_text STREQUAL "src/")
check("no FIFO copied" NOT EXISTS "${WORK_DIR}/out/new/pipe")
foreach(file IN ITEMS README.txt "notes 2026.txt" src/main.cpp src/util/strings.hpp)
    file(READ "${WORK_DIR}/tree/${file}" original)
    if(EXISTS "${WORK_DIR}/out/new/${file}")
        file(READ "${WORK_DIR}/out/new/${file}" copied)
    else()
        set(copied "<missing>")
    endif()
    check("copy of ${file}" original STREQUAL copied)
endforeach()
check("empty directory copied" IS_DIRECTORY "${WORK_DIR}/out/new/empty")


# Nothing is overwritten: an existing target, even a dangling link, is refused.
file(WRITE "${WORK_DIR}/out/new/README.txt" "changed\n")
run_case(existing_target RC 1
    STDERR "^copy_tree: \"out/new\" already exists; nothing copied\n$" ARGS tree out/new)
file(READ "${WORK_DIR}/out/new/README.txt" kept)
check("existing target untouched" kept STREQUAL "changed\n")
file(CREATE_LINK nowhere "${WORK_DIR}/dangling" SYMBOLIC)
run_case(dangling_link_target RC 1 STDERR "\"dangling\" already exists" ARGS tree dangling)

run_case(into_itself RC 1
    STDERR "^copy_tree: ketra::filesystem::copy_tree: \"tree\", \"tree/../tree/src/x\": Invalid argument\n$"
    ARGS tree ./tree/../tree/src/x)
check("nothing made inside the source" NOT EXISTS "${WORK_DIR}/tree/src/x")
run_case(missing_source RC 1
    STDERR "^copy_tree: ketra::filesystem::copy_tree: \"nope\", \"out/other\": No such file or directory\n$"
    ARGS nope out/other)
run_case(source_is_a_file RC 1
    STDERR "^copy_tree: ketra::filesystem::copy_tree: \"tree/README.txt\", \"out/other\": Not a directory\n$"
    ARGS tree/README.txt out/other)
run_case(target_below_a_file RC 1
    STDERR "^copy_tree: ketra::filesystem::copy_tree: \"tree/src\", \"tree/README.txt/x\": Not a directory\n$"
    ARGS tree/src tree/README.txt/x)
run_case(missing_parent RC 1
    STDERR "^copy_tree: ketra::filesystem::copy_tree: \"tree\", \"out/no/such\": No such file or directory\n$"
    ARGS tree out/no/such)
run_case(one_argument RC 2 STDERR "^usage: copy_tree SOURCE TARGET" ARGS tree)
