#!/bin/sh
# Installs the built library into a scratch prefix, then builds and runs the
# consumer against it through find_package and through pkg-config.
# Usage: run.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX
set -eu
build=$1 src=$2 work=$3 cxx=$4
rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S "$src" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_CXX_COMPILER="$cxx" >/dev/null
cmake --build "$work/cmake-build" >/dev/null
out=$("$work/cmake-build/consumer")
echo "find_package consumer: $out"
echo "$out" | grep -q 'invalid name "a b"'

libdir=$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)
export PKG_CONFIG_PATH=$libdir
# The flags pick no language standard: a C++20 build stays C++20.
"$cxx" -std=c++20 -DKETRA_FS_EXPECT_CPLUSPLUS=202002L $(pkg-config --cflags ketra_filesystem) \
    "$src/consumer.cpp" -o "$work/pc-consumer" \
    $(pkg-config --libs ketra_filesystem) -Wl,-rpath,"$(dirname "$libdir")"
out=$("$work/pc-consumer")
echo "pkg-config consumer: $out"
echo "$out" | grep -q 'file.txt 1'
