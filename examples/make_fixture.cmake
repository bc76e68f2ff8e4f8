# Builds the small directory tree that the examples run on:
#   cmake -DDIR=<dir> -P make_fixture.cmake
# <dir> is created or emptied first; the tree is <dir>/tree:
#   README.txt  notes 2026.txt  empty/  src/main.cpp  src/util/strings.hpp
#   latest -> src   broken -> nowhere
if(NOT DIR)
    message(FATAL_ERROR "make_fixture.cmake: pass -DDIR=<directory>")
endif()
# Empty it rather than remove it: it may be the caller's working directory.
file(GLOB old_entries LIST_DIRECTORIES true "${DIR}/*")
if(old_entries)
    file(REMOVE_RECURSE ${old_entries})
endif()
set(tree "${DIR}/tree")
file(MAKE_DIRECTORY "${tree}/empty" "${tree}/src/util")
file(WRITE "${tree}/README.txt" "A small tree for the examples.\n")
# The default (portable) check refuses this name; a directory listing yields it all the same.
file(WRITE "${tree}/notes 2026.txt" "names from the system are taken as they are\n")
file(WRITE "${tree}/src/main.cpp" "int main() { return 0; }\n")
file(WRITE "${tree}/src/util/strings.hpp" "#pragma once\n")
file(CREATE_LINK src "${tree}/latest" SYMBOLIC)
file(CREATE_LINK nowhere "${tree}/broken" SYMBOLIC)
