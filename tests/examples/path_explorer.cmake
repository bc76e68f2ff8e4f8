include("${CMAKE_CURRENT_LIST_DIR}/common.cmake")

run_case(accepted_paths RC 0
    STDOUT "^default check: portable_name\n"
           "\"/usr/./lib/../share\"\n  stored        \"/usr/lib/../share\"\n  root          \"/\" \\(complete\\)\n  relative      \"usr/lib/../share\"\n  branch        \"/usr/lib/..\"\n  leaf          \"share\", basename \"share\", extension \"\"\n  elements      \"/\" \"usr\" \"lib\" \"..\" \"share\"\n  normalized    \"/usr/share\"\n"
           "\"../x/..\"\n  stored        \"../x/..\"\n[^\"]*\"[^\n]*\n[^\n]*\n[^\n]*\n  leaf          \"..\", basename \".\", extension \".\"\n  elements      \"..\" \"x\" \"..\"\n  normalized    \"..\"\n  names         \"x\": native no_check portable_posix_name windows_name portable_name portable_file_name portable_directory_name\n"
           "\"dir/file.txt\"\n[^\n]*\n[^\n]*\n[^\n]*\n  branch        \"dir\"\n  leaf          \"file.txt\", basename \"file\", extension \".txt\"\n"
           "\n                \"file.txt\": native no_check portable_posix_name windows_name portable_name portable_file_name\n"
    ARGS /usr/./lib/../share ../x/.. dir/file.txt)
# A refused path: the library's message, then the rest as stored unchecked;
# the names are those the checker is handed ('a//b' holds the name "/b").
run_case(refused_paths RC 0
    STDOUT "\"a b\"\n  refused       ketra::filesystem::path: invalid name \"a b\" in path: \"a b\"\n  no_check      \"a b\"\n"
           "\n  names         \"a b\": native no_check windows_name\n"
           "refused       ketra::filesystem::path: invalid name \"/b\" in path: \"a//b\"\n"
           "\n                \"/b\": native no_check\n"
    ARGS "a b" a//b)
run_case(replaced_default_check RC 0
    STDOUT "^default check: portable_file_name\n\"notes.txt\"\n  stored        \"notes.txt\"\n"
           "\"notes.text\"\n  refused       ketra::filesystem::path: invalid name \"notes.text\" in path: \"notes.text\"\n"
    ARGS --check portable_file_name notes.txt notes.text)
run_case(unknown_checker RC 2 STDERR "^path_explorer: unknown checker \"bogus\"\n$"
    ARGS --check bogus x)
run_case(check_without_name RC 2 STDERR "--check needs a checker name" ARGS --check)
run_case(no_path RC 2 STDERR "^usage: path_explorer" ARGS --check native)
