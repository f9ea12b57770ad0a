#!/usr/bin/env bash
# Builds vdisk afresh in a scratch folder as the shared build
# (-DBUILD_SHARED_LIBS=ON), checks libvdisk.so's exported symbols against
# library.h and their version node, installs and uses it (install_test.sh),
# then packs it with cpack: the .tar.gz holds the installed tree. The
# Debian packages are debian_test.sh's.
#
# Usage: package_test.sh SOURCE_DIR WORK_DIR VERSION
# CC, CXX and CMAKE_GENERATOR name the compilers and generator to use.
set -euo pipefail

source=$1
work=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "package_test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
build=$work/build
cmake -S "$source" -B "$build" ${CMAKE_GENERATOR:+-G "$CMAKE_GENERATOR"} \
  ${CC:+-DCMAKE_C_COMPILER="$CC"} ${CXX:+-DCMAKE_CXX_COMPILER="$CXX"} \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_SHARED_LIBS=ON -DVDISK_BUILD_TESTS=OFF \
  -DVDISK_BUILD_BENCHMARKS=OFF >"$work/configure.log"
cmake --build "$build" >"$work/build.log" || {
  cat "$work/build.log"
  fail "the shared build failed"
}

# ---- libvdisk.so exports the C interface and nothing else ------------------
so=$(find "$build" -name "libvdisk.so.$version" -type f)
[[ -n $so ]] || fail "the shared build made no libvdisk.so.$version"
declared=$(sed -n 's/^[a-z ]*[ *]\([a-z_]*\)(.*);$/\1/p' "$source/library/library.h" | sort)
[[ $(wc -l <<<"$declared") -eq 24 ]] || fail "read $(wc -l <<<"$declared") functions of library.h"
# Every defined dynamic symbol but the version node's own.
exported=$(nm -D --defined-only "$so" | awk '!($2 == "A" && $3 ~ /^VDISK_/) { sub(/@.*/, "", $3); print $3 }' |
  sort)
[[ $declared == "$exported" ]] ||
  fail "libvdisk.so exports other symbols than library.h declares:"$'\n'"$(diff <(echo "$declared") <(echo "$exported"))"
[[ $(readelf -d "$so" | grep -c '(NEEDED)') -eq 1 && $(readelf -d "$so") == *"[libc.so.6]"* ]] ||
  fail "libvdisk.so loads more than the C library: $(readelf -d "$so" | grep NEEDED)"
[[ $(readelf -d "$so") == *"(SONAME)"*"[libvdisk.so.${version%%.*}]"* ]] || fail "libvdisk.so has no SONAME"
# Symbol versions: one version node, VDISK_0.1, and every function of
# library.h bound to it.
definitions=$(readelf -V "$so" | sed -n 's/.*Rev: 1  Flags: none  Index: [0-9]*  Cnt: 1  Name: \(.*\)/\1/p')
[[ $definitions == *VDISK_0.1* ]] || fail "libvdisk.so defines no version VDISK_0.1:"$'\n'"$(readelf -V "$so")"
versioned=$(nm -D --defined-only "$so" | awk '$2 == "T" && $3 ~ /@@VDISK_0.1$/ { sub(/@@.*/, "", $3); print $3 }' |
  LC_ALL=C sort)
[[ $versioned == "$declared" ]] ||
  fail "the functions of libvdisk.so are not all in VDISK_0.1:"$'\n'"$(diff <(echo "$declared") <(echo "$versioned"))"
# The tools link the library statically, so they need no libvdisk.so.
for tool in spacereport catalog mkdisk diskcheck diskshell; do
  if readelf -d "$build/$tool/$tool" | grep -q 'libvdisk'; then
    fail "$tool loads libvdisk.so"
  fi
done

"$here/install_test.sh" "$build" "$work/install" "$version"

# ---- cpack -----------------------------------------------------------------
(cd "$build" && cpack -G TGZ -B "$work/packages") >"$work/cpack.log" || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
tgz=$work/packages/vdisk-$version-Linux.tar.gz
[[ -f $tgz ]] || fail "cpack made no $tgz: $(ls "$work/packages")"

# The archive holds what cmake --install installs, under one folder.
installed=$(cd "$work/install/prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
archived=$(tar -tzf "$tgz" | grep -v '/$' | sed "s|^vdisk-$version-Linux/||" | LC_ALL=C sort)
[[ $installed == "$archived" ]] ||
  fail "the archive differs from the install:"$'\n'"$(diff <(echo "$installed") <(echo "$archived"))"

echo "package_test: libvdisk.so and $(basename "$tgz") are as they should be"
