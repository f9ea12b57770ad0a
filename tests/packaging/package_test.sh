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
# The functions library.h declares, each declaration on a line of its own
# once the comments and the preprocessor's lines are gone:
# the system's own (VDISK_0.1) and the calls for programs, vdisk_* (VDISK_0.2).
declared=$(grep -v '^ *#' "$source/library/library.h" | tr '\n' ' ' |
  sed 's|/\*[^*]*\*\+\([^/*][^*]*\*\+\)*/||g' | tr ';{}' '\n\n\n' |
  sed -n 's/^ *[a-z ]*[ *]\+ *\([a-z_]*\)(.*)[ ]*$/\1/p' | LC_ALL=C sort)
declared_0_1=$(grep -v '^vdisk_' <<<"$declared")
declared_0_2=$(grep '^vdisk_' <<<"$declared")
[[ $(wc -l <<<"$declared_0_1") -eq 24 && $(wc -l <<<"$declared_0_2") -eq 15 ]] ||
  fail "read $(wc -l <<<"$declared_0_1") and $(wc -l <<<"$declared_0_2") functions of library.h"
# Every defined dynamic symbol but the version nodes' own.
exported=$(nm -D --defined-only "$so" | awk '!($2 == "A" && $3 ~ /^VDISK_/) { sub(/@.*/, "", $3); print $3 }' |
  LC_ALL=C sort)
[[ $declared == "$exported" ]] ||
  fail "libvdisk.so exports other symbols than library.h declares:"$'\n'"$(diff <(echo "$declared") <(echo "$exported"))"
[[ $(readelf -d "$so" | grep -c '(NEEDED)') -eq 1 && $(readelf -d "$so") == *"[libc.so.6]"* ]] ||
  fail "libvdisk.so loads more than the C library: $(readelf -d "$so" | grep NEEDED)"
[[ $(readelf -d "$so") == *"(SONAME)"*"[libvdisk.so.${version%%.*}]"* ]] || fail "libvdisk.so has no SONAME"
# Symbol versions: a node a release that added functions, each function
# bound to the node of the release that brought it.
definitions=$(readelf -V "$so" | sed -n 's/.*Flags: none  Index: [0-9]*  Cnt: [0-9]*  Name: \(.*\)/\1/p')
for node in VDISK_0.1 VDISK_0.2; do
  [[ $definitions == *$node* ]] || fail "libvdisk.so defines no version $node:"$'\n'"$(readelf -V "$so")"
done
for node in 0.1 0.2; do
  versioned=$(nm -D --defined-only "$so" |
    awk -v node="@@VDISK_$node" '$2 == "T" && index($3, node) { sub(/@@.*/, "", $3); print $3 }' |
    LC_ALL=C sort)
  want=declared_${node/./_}
  [[ $versioned == "${!want}" ]] ||
    fail "the functions in VDISK_$node are not those of library.h:"$'\n'"$(diff <(echo "${!want}") <(echo "$versioned"))"
done
# The tools link the library statically, so they need no libvdisk.so.
for tool in spacereport catalog mkdisk diskcheck diskshell; do
  if readelf -d "$build/$tool/$tool" | grep >/dev/null 'libvdisk'; then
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
