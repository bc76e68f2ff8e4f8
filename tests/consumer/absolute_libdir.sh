#!/bin/sh
# Builds the library configured with an absolute libdir below the prefix, the
# include directory left relative, and runs the consumer (find_package and
# pkg-config) against that install: both packages must find the headers under
# the prefix and the library in the absolute directory.
# Usage: absolute_libdir.sh PROJECT_DIR CONSUMER_DIR WORK_DIR CXX [CXXFLAGS]
set -eu
project=$1 src=$2 work=$3 cxx=$4 cxxflags=${5:-}
build=$work/library-build
consume=$work/consume
rm -rf "$work"
mkdir -p "$work"
# run.sh installs into $consume/prefix; the absolute libdir must lie there.
cmake -S "$project" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" \
    -DCMAKE_INSTALL_PREFIX="$consume/prefix" -DCMAKE_INSTALL_LIBDIR="$consume/prefix/lib" \
    -DKETRA_FS_BUILD_TESTS=OFF -DKETRA_FS_BUILD_EXAMPLES=OFF -DKETRA_FS_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target ketra_filesystem >/dev/null
sh "$src/run.sh" "$build" "$src" "$consume" "$cxx" "$cxxflags"
