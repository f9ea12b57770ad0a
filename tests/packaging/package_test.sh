#!/usr/bin/env bash
# Builds vdisk afresh in a scratch folder as the shared build
# (-DBUILD_SHARED_LIBS=ON), checks libvdisk.so's exported symbols against
# library.h, installs and uses it (install_test.sh), then packs it with
# cpack: the .tar.gz holds the installed tree, and the Debian package,
# unpacked with dpkg -x into a scratch root, runs there.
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
exported=$(nm -D --defined-only "$so" | awk '{print $3}' | sort)
[[ $declared == "$exported" ]] ||
  fail "libvdisk.so exports other symbols than library.h declares:"$'\n'"$(diff <(echo "$declared") <(echo "$exported"))"
[[ $(readelf -d "$so" | grep -c '(NEEDED)') -eq 1 && $(readelf -d "$so") == *"[libc.so.6]"* ]] ||
  fail "libvdisk.so loads more than the C library: $(readelf -d "$so" | grep NEEDED)"
[[ $(readelf -d "$so") == *"(SONAME)"*"[libvdisk.so.${version%%.*}]"* ]] || fail "libvdisk.so has no SONAME"
# The tools link the library statically, so they need no libvdisk.so.
for tool in spacereport catalog mkdisk diskcheck diskshell; do
  if readelf -d "$build/$tool/$tool" | grep -q 'libvdisk'; then
    fail "$tool loads libvdisk.so"
  fi
done

"$here/install_test.sh" "$build" "$work/install" "$version"

# ---- cpack -----------------------------------------------------------------
(cd "$build" && cpack -G "TGZ;DEB" -B "$work/packages") >"$work/cpack.log" || {
  cat "$work/cpack.log"
  fail "cpack failed"
}
arch=$(dpkg --print-architecture)
deb=$work/packages/vdisk_${version}_$arch.deb
tgz=$work/packages/vdisk-$version-Linux.tar.gz
[[ -f $deb ]] || fail "cpack made no $deb: $(ls "$work/packages")"
[[ -f $tgz ]] || fail "cpack made no $tgz: $(ls "$work/packages")"

# The archive holds what cmake --install installs, under one folder.
installed=$(cd "$work/install/prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
archived=$(tar -tzf "$tgz" | grep -v '/$' | sed "s|^vdisk-$version-Linux/||" | LC_ALL=C sort)
[[ $installed == "$archived" ]] ||
  fail "the archive differs from the install:"$'\n'"$(diff <(echo "$installed") <(echo "$archived"))"

# The Debian package: its control fields, then its files at work.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == vdisk && $(field Version) == "$version" ]] || fail "wrong name or version"
[[ $(field Architecture) == "$arch" ]] || fail "wrong architecture $(field Architecture)"
[[ -n $(field Maintainer) ]] || fail "no maintainer"
[[ $(field Description) == "A tiny file system"* ]] || fail "description: $(field Description)"
[[ $(field Depends) =~ (^|, )libc6( |,|$) ]] || fail "Depends names no libc6: $(field Depends)"
[[ $(field Depends) =~ (^|, )libedit2( |,|$) ]] || fail "Depends names no libedit2: $(field Depends)"

root=$work/root
dpkg -x "$deb" "$root"
for page in catalog diskcheck diskshell mkdisk spacereport; do
  [[ -f $root/usr/share/man/man1/$page.1 ]] || fail "the package has no manual page $page.1"
done
[[ -f $root/usr/include/vdisk/library.h ]] || fail "the package has no library.h"
mkdir "$work/image"
cd "$work/image"
"$root/usr/bin/mkdisk"
"$root/usr/bin/diskshell" -w -c 'create notes' -c 'open notes' -c 'write 308 0 "hello"' >/dev/null
"$root/usr/bin/spacereport" >"$work/spacereport.out"
diff -u - "$work/spacereport.out" <<'END' || fail "spacereport from the package printed something else"
------------------------------------------------------
--> The total number of blocks of our system is 1024
    from which the 986 are free
------------------------------------------------------
END

echo "package_test: $(basename "$deb") and $(basename "$tgz") install and run"
