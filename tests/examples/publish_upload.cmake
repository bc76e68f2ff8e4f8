include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

# An upload area holding two files, a directory and links that lead outside:
# the files are published, everything else is removed, and nothing outside
# the area is read or touched.
function(make_upload_area)
    file(REMOVE_RECURSE "${WORK_DIR}/upload" "${WORK_DIR}/public")
    file(MAKE_DIRECTORY "${WORK_DIR}/upload/sub" "${WORK_DIR}/public")
    file(WRITE "${WORK_DIR}/upload/report.txt" "quarterly figures\n")
    file(WRITE "${WORK_DIR}/upload/notes.txt" "notes\n")
    file(WRITE "${WORK_DIR}/upload/sub/x" "x")
    file(CREATE_LINK ../tree/README.txt "${WORK_DIR}/upload/readme" SYMBOLIC)
    file(CREATE_LINK "${WORK_DIR}/tree" "${WORK_DIR}/upload/whole_tree" SYMBOLIC)
endfunction()

make_upload_area()
run_case(publishes_and_cleans RC 0
    STDOUT "^published notes.txt \\(6 bytes\\)\nremoved link readme\npublished report.txt \\(18 bytes\\)\nremoved directory sub \\(2 entries\\)\nremoved link whole_tree\n$"
    ARGS upload public)
file(READ "${WORK_DIR}/public/report.txt" published)
check(published_content published STREQUAL "quarterly figures\n")
file(GLOB left "${WORK_DIR}/upload/*")
check(area_emptied NOT left)
check(outside_untouched EXISTS "${WORK_DIR}/tree/README.txt")
check(outside_not_published NOT EXISTS "${WORK_DIR}/public/readme")

run_case(empty_area RC 0 STDOUT "^$" ARGS upload public)
run_case(missing_area RC 1
    STDERR "^publish_upload: ketra::filesystem::directory::open: \"nope\": No such file or directory\n$"
    ARGS nope public)
run_case(no_argument RC 2 STDERR "^usage: publish_upload AREA PUBLIC" ARGS)
