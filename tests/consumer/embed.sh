#!/bin/sh
# Builds the consumer in a parent project that embeds the library (with
# add_subdirectory or FetchContent) beside targets of its own named docs and
# demo, runs it, and installs the parent: with the library's install rules
# off, as they are by default when embedded, only the parent's program is
# installed; with -DKETRA_FS_INSTALL=ON the library's files come along, the
# headers under include/ketra/filesystem/. Then, with the tests, the examples
# and (BENCH ON) the benchmarks configured too, every target the library
# defines must carry its prefix.
# Usage: embed.sh add_subdirectory|FetchContent PROJECT_DIR CONSUMER_DIR WORK_DIR CXX
#        [CXXFLAGS [KETRA_FS_INSTALL [BENCH]]]
set -eu
how=$1 project=$2 src=$3 work=$4 cxx=$5 cxxflags=${6:-} install=${7:-} bench=${8:-OFF}
rm -rf "$work"
mkdir -p "$work"
set -- -DEMBED_WITH="$how" -DLIBRARY_SOURCE="$project"
[ -z "$install" ] || set -- "$@" -DKETRA_FS_INSTALL="$install"
cmake -S "$src/embed" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" "$@" >/dev/null
cmake --build "$work/build" >/dev/null
parents=$(cmake --build "$work/build" --target docs demo)
echo "$parents" | grep -q "demo of the parent"
out=$("$work/build/consumer")
echo "$how consumer: $out"
echo "$out" | grep -q 'invalid name "a b"'

cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
installed=$(cd "$work/prefix" && find . -type f | sort)
echo "installed: $(echo "$installed" | tr '\n' ' ')"
if [ "$install" = ON ]; then
    for f in ./bin/consumer ./include/ketra/filesystem/path.hpp ./lib*/pkgconfig/ketra_filesystem.pc \
        ./lib*/cmake/ketra_filesystem/ketra_filesystemConfig.cmake; do
        # shellcheck disable=SC2086 # the pattern is to be expanded
        (cd "$work/prefix" && ls $f >/dev/null) || { echo "not installed: $f" >&2; exit 1; }
    done
else
    [ "$installed" = ./bin/consumer ] || { echo "the library installed files of its own" >&2; exit 1; }
fi

cmake -S "$src/embed" -B "$work/all-parts" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DEMBED_WITH="$how" -DLIBRARY_SOURCE="$project" \
    -DCHECK_TARGET_NAMES=ON -DKETRA_FS_BUILD_TESTS=ON -DKETRA_FS_BUILD_EXAMPLES=ON \
    -DKETRA_FS_BUILD_BENCH="$bench" | grep "targets of the library"
