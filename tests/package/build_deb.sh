#!/bin/sh
# Builds the Debian package the way it is shipped (the release build of the program alone,
# optimised, so the hardening is all there) into OUT, beside a copy with a higher version for
# the upgrade scenarios. A tree of its own under the test build directory: the tree under test
# may be a debug or sanitizer build, which is never packaged.
#
# usage: build_deb.sh SOURCE_DIR OUT_DIR VERSION [COMPILER_LAUNCHER]
set -eu
src=$1 out=$2 version=$3 launcher=${4:-}
mkdir -p "$out/tree"
out=$(cd "$out" && pwd)
tree="$out/tree"
# Warnings as in the release preset, not errors: GCC 12 warns falsely at -O3 in libstdc++'s own
# string code (-Wstringop-overflow).
set -- -S "$src" -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_STATIC_RUNTIME=ON \
    -DQV_BUILD_TESTS=OFF -DQV_WERROR=OFF
[ -n "$launcher" ] && set -- "$@" "-DCMAKE_CXX_COMPILER_LAUNCHER=$launcher"
cmake "$@" >"$out/configure.log" 2>&1 || { cat "$out/configure.log"; exit 1; }
nice cmake --build "$tree" --target qv-visor || exit 1
rm -f "$out"/*.deb
(cd "$tree" && cpack -G DEB -B "$out" >"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
(cd "$tree" && cpack -G DEB -B "$out/next" -D "CPACK_PACKAGE_VERSION=$version+1" \
    >>"$out/cpack.log" 2>&1) || { cat "$out/cpack.log"; exit 1; }
mv "$out/next/qv-visor_${version}+1_amd64.deb" "$out/"
rm -rf "$out/next" "$out/_CPack_Packages"
ls "$out"/*.deb
