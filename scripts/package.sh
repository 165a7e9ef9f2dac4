#!/usr/bin/env bash
# Makes the Debian package, korvalen_<version>_amd64.deb, in its own build folder (build-deb/, or
# $KORVALEN_PACKAGE_DIR) with Debian's build flags as dpkg-buildflags gives them for a package:
# the hardening ones (fortified functions, stack protector, relocations read-only and bound at
# start, -z relro -z now) and -ffile-prefix-map, which keeps this folder's path out of the
# binaries. Only the program and its library are built (no tests, no benchmarks).
#   bash scripts/package.sh          (prints the package's path)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
DIR=${KORVALEN_PACKAGE_DIR:-build-deb}
# (From the source folder: the prefix map names the folder dpkg-buildflags runs in.)
flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVALEN_BUILD_TESTS=OFF \
  -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON \
  -DCMAKE_C_FLAGS="$(flags CPPFLAGS) $(flags CFLAGS)" -DCMAKE_CXX_FLAGS="$(flags CPPFLAGS) $(flags CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(flags LDFLAGS)" -DCMAKE_SHARED_LINKER_FLAGS="$(flags LDFLAGS)" >/dev/null
cmake --build "$DIR" --target korvalen_package_files
(cd "$DIR" && cpack -G DEB >/dev/null)
VERSION=$(sed -n 's/^project(Korvalen VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
echo "$(cd "$DIR" && pwd)/korvalen_${VERSION}_amd64.deb"
