include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

run_case(copy RC 0
    STDOUT "skipped symbolic link \"tree/latest\"\n"
           "skipped symbolic link \"tree/broken\"\n"
           "\ncopied 4 files \\(113 bytes\\) and 3 directories into \"out/new\"; skipped 2 symbolic links\n$"
    ARGS tree out/new)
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
check("links not copied" NOT EXISTS "${WORK_DIR}/out/new/latest"
      AND NOT IS_SYMLINK "${WORK_DIR}/out/new/broken")

# Nothing is overwritten: an existing target, even a dangling link, is refused.
file(WRITE "${WORK_DIR}/out/new/README.txt" "changed\n")
run_case(existing_target RC 1
    STDERR "^copy_tree: \"out/new\" already exists; nothing copied\n$" ARGS tree out/new)
file(READ "${WORK_DIR}/out/new/README.txt" kept)
check("existing target untouched" kept STREQUAL "changed\n")
file(CREATE_LINK nowhere "${WORK_DIR}/dangling" SYMBOLIC)
run_case(dangling_link_target RC 1 STDERR "\"dangling\" already exists" ARGS tree dangling)

run_case(into_itself RC 1
    STDERR "^copy_tree: cannot copy \"tree\" into itself \\(\"tree/../tree/src/x\"\\)\n$"
    ARGS tree ./tree/../tree/src/x)
check("nothing made inside the source" NOT EXISTS "${WORK_DIR}/tree/src/x")
run_case(missing_source RC 1
    STDERR "^copy_tree: ketra::filesystem::is_directory: \"nope\": No such file or directory\n$"
    ARGS nope out/other)
run_case(source_is_a_file RC 1 STDERR "\"tree/README.txt\" is not a directory"
    ARGS tree/README.txt out/other)
run_case(target_below_a_file RC 1
    STDERR "^copy_tree: ketra::filesystem::create_directories: \"tree/README.txt\": path exists and is not a directory\n$"
    ARGS tree/src tree/README.txt/x)
run_case(one_argument RC 2 STDERR "^usage: copy_tree SOURCE TARGET" ARGS tree)
