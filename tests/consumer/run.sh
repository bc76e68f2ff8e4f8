#!/bin/sh
# Builds and runs the consumer against an installed copy of the library,
# through find_package and through pkg-config.
# Usage: run.sh BUILD_DIR SOURCE_DIR WORK_DIR CXX [CXXFLAGS]
#   installs BUILD_DIR into a scratch prefix under WORK_DIR and uses that;
#        run.sh --system SOURCE_DIR WORK_DIR CXX [CXXFLAGS]
#   uses the copy installed in /usr (by the Debian packages), found the way
#   any user's build finds it: by the default search paths alone.
# CXXFLAGS are the flags that select the target and standard library (-m32,
# -stdlib=libc++); everything else must come from the installed package.
set -eu
build=$1 src=$2 work=$3 cxx=$4 cxxflags=${5:-}
rm -rf "$work"
mkdir -p "$work"
if [ "$build" = --system ]; then
    prefix_path=
else
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null
    prefix_path=$prefix
    PKG_CONFIG_PATH=$(ls -d "$prefix"/lib*/pkgconfig | head -n 1)
    export PKG_CONFIG_PATH
fi

# The headers lie in a directory of the project's own.
[ -f "${prefix_path:-/usr}/include/ketra/filesystem/path.hpp" ] || {
    echo "no headers in ${prefix_path:-/usr}/include/ketra/filesystem" >&2; exit 1; }
[ -z "$prefix_path" ] || [ ! -e "$prefix_path/include/filesystem" ] || {
    echo "headers in $prefix_path/include/filesystem" >&2; exit 1; }

cmake -S "$src" -B "$work/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix_path" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$cxxflags" >/dev/null
package_dir=$(sed -n 's/^ketra_filesystem_DIR:PATH=//p' "$work/cmake-build/CMakeCache.txt")
echo "find_package used $package_dir"
case $package_dir in "${prefix_path:-/usr/lib}"/*) ;; *) echo "not the copy under test" >&2; exit 1 ;; esac
cmake --build "$work/cmake-build" >/dev/null
out=$("$work/cmake-build/consumer")
echo "find_package consumer: $out"
echo "$out" | grep -q 'invalid name "a b"'

libdir=$(pkg-config --variable=libdir ketra_filesystem)
echo "pkg-config used $libdir"
case $libdir in "${prefix_path:-/usr/lib}"/*) ;; *) echo "not the copy under test" >&2; exit 1 ;; esac
rpath=
[ -z "$prefix_path" ] || rpath=-Wl,-rpath,$libdir
# The flags pick no language standard: a C++20 build stays C++20.
# shellcheck disable=SC2086 # the flags are words
"$cxx" $cxxflags -std=c++20 -DKETRA_FS_EXPECT_CPLUSPLUS=202002L \
    $(pkg-config --cflags ketra_filesystem) "$src/consumer.cpp" -o "$work/pc-consumer" \
    $(pkg-config --libs ketra_filesystem) $rpath
out=$("$work/pc-consumer")
echo "pkg-config consumer: $out"
echo "$out" | grep -q 'file.txt 1'
