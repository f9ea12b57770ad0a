#!/usr/bin/env bash
# The Debian packages: builds vdisk, libvdisk0, libvdisk-dev and
# python3-vdisk from a copy of the tree with dpkg-buildpackage, has lintian
# pass them with no error or warning, checks what each holds, the shared
# library's version node and that a change of its symbols stops the build,
# then unpacks all four into a scratch root and builds and runs the C and
# C++ consumers against libvdisk-dev, with pkg-config and with CMake, and
# the tools, and lists an image with the Python module.
#
# Usage: debian_test.sh SOURCE_DIR WORK_DIR VERSION
# Exits 77 (skipped) when dpkg-buildpackage, debhelper, dh-python, lintian
# or python3 is missing.
set -euo pipefail

source=$(cd "$1" && pwd)
work=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}

fail() {
  echo "debian_test: $*" >&2
  exit 1
}

for tool in dpkg-buildpackage dh dh_python3 lintian dpkg-gensymbols python3; do
  command -v "$tool" >/dev/null ||
    { echo "debian_test: no $tool (Debian: dpkg-dev, debhelper, dh-python, lintian, python3);" \
        "skipped"; exit 77; }
done

rm -rf "$work"
mkdir -p "$work/vdisk"
# The tree as git has it (with files not yet committed), or as it stands.
if git -C "$source" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  (cd "$source" && git ls-files -z --cached --others --exclude-standard |
    xargs -0 -I{} sh -c 'test -e "{}" && printf "%s\0" "{}"' |
    tar --null -T - -cf -) | tar -xf - -C "$work/vdisk"
else
  (cd "$source" && tar --exclude=./build -cf - .) | tar -xf - -C "$work/vdisk"
fi

# ---- The build and lintian -------------------------------------------------
(cd "$work/vdisk" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 || {
  tail -40 "$work/build.log"
  fail "dpkg-buildpackage failed"
}
arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
changes=$work/vdisk_${version}_$arch.changes
[[ -f $changes ]] || fail "no $changes: $(ls "$work")"
lintian --fail-on error,warning "$changes" >"$work/lintian.log" 2>&1 || {
  cat "$work/lintian.log"
  fail "lintian found errors or warnings"
}

# ---- What each package holds -----------------------------------------------
# The package's .deb: python3-vdisk's is for all architectures.
deb() {
  local for=$arch
  [[ $1 == python3-* ]] && for=all
  echo "$work/$1_${version}_$for.deb"
}
files() { dpkg-deb -c "$(deb "$1")" | awk '{ print $6 }' | grep -v '/$' | sed 's|^\./||' | LC_ALL=C sort; }
same_files() {
  local package=$1
  shift
  local expected
  expected=$(printf '%s\n' "$@" "usr/share/doc/$package/changelog.gz" \
    "usr/share/doc/$package/copyright" | LC_ALL=C sort)
  [[ $(files "$package") == "$expected" ]] ||
    fail "$package holds other files:"$'\n'"$(diff <(echo "$expected") <(files "$package"))"
}
same_files vdisk usr/bin/catalog usr/bin/diskcheck usr/bin/diskshell usr/bin/mkdisk \
  usr/bin/spacereport usr/bin/vdisk-conform usr/bin/vdiskmount usr/share/man/man1/catalog.1.gz \
  usr/share/man/man1/diskcheck.1.gz usr/share/man/man1/diskshell.1.gz \
  usr/share/man/man1/mkdisk.1.gz usr/share/man/man1/spacereport.1.gz \
  usr/share/man/man1/vdisk-conform.1.gz usr/share/man/man1/vdiskmount.1.gz \
  usr/share/doc/vdisk/README.md.gz
same_files libvdisk0 "usr/lib/$triplet/libvdisk.so.0" "usr/lib/$triplet/libvdisk.so.$version"
same_files libvdisk-dev usr/include/vdisk/library.h usr/share/man/man3/vdisk.3.gz \
  "usr/lib/$triplet/libvdisk.a" \
  "usr/lib/$triplet/libvdisk.so" "usr/lib/$triplet/pkgconfig/vdisk.pc" \
  "usr/lib/$triplet/cmake/vdisk/vdiskConfig.cmake" \
  "usr/lib/$triplet/cmake/vdisk/vdiskConfigVersion.cmake" \
  "usr/lib/$triplet/cmake/vdisk/vdiskTargets-none.cmake" \
  "usr/lib/$triplet/cmake/vdisk/vdiskTargets.cmake"
[[ $(dpkg-deb -f "$(deb libvdisk-dev)" Depends) == *"libvdisk0 (= $version)"* ]] ||
  fail "libvdisk-dev does not depend on its libvdisk0"
# The module alone: dh_python3 compiles it when the package is installed.
same_files python3-vdisk usr/lib/python3/dist-packages/vdisk/__init__.py \
  usr/lib/python3/dist-packages/vdisk/__main__.py
depends=$(dpkg-deb -f "$(deb python3-vdisk)" Depends)
[[ $depends == *"python3"* && $depends == *"libvdisk0 (>= 0.2.0)"* ]] ||
  fail "python3-vdisk depends on $depends"

root=$work/root
for package in vdisk libvdisk0 libvdisk-dev python3-vdisk; do
  dpkg -x "$(deb "$package")" "$root"
done
so=$root/usr/lib/$triplet/libvdisk.so.$version
# Each grep -q reads a process substitution: in a pipeline under pipefail,
# the tool it stops reading would fail it with SIGPIPE.
for node in VDISK_0.1 VDISK_0.2; do
  grep -q "Name: $node\$" < <(readelf -V "$so") || fail "libvdisk.so.0 has no version node $node"
done
# The distribution's hardening reached the build: bindnow, and fortified
# calls of the C library.
grep -q 'BIND_NOW' < <(readelf -d "$so") || fail "libvdisk.so.0 is not linked with -z now"
grep -q 'BIND_NOW' < <(readelf -d "$root/usr/bin/diskshell") ||
  fail "diskshell is not linked with -z now"
grep -q '__[a-z]*_chk' < <(nm -D "$root/usr/bin/diskshell") ||
  fail "diskshell calls no fortified function"

# A symbol gone from the library against the symbols file stops the build.
altered=$work/altered.symbols
grep -v ' my_read@' "$work/vdisk/debian/libvdisk0.symbols" | sed 's/^ itoa@/ itoa_gone@/' \
  >"$altered"
if (cd "$work/vdisk" && dpkg-gensymbols -c4 -plibvdisk0 -Pdebian/libvdisk0 -v"$version" \
      -I"$altered" -O/dev/null) >"$work/gensymbols.log" 2>&1; then
  fail "dpkg-gensymbols accepts symbols that differ from the library's"
fi

# ---- The consumers against libvdisk-dev ------------------------------------
run_on_image() {
  local name=$1
  shift
  mkdir "$work/run-$name"
  (cd "$work/run-$name" && "$root/usr/bin/mkdisk" && "$@") >"$work/$name.out"
  diff -u "$here/expected/$(basename "$1").out" "$work/$name.out" ||
    fail "$name printed something else"
}
export LD_LIBRARY_PATH=$root/usr/lib/$triplet

# pkg-config as on the system the package is installed on: the paths are
# /usr's, so it drops them as system folders; in the scratch root a sysroot
# and the system folders allowed back find the files there.
export PKG_CONFIG_LIBDIR=$root/usr/lib/$triplet/pkgconfig
[[ $(pkg-config --variable=prefix vdisk) == /usr ]] || fail "vdisk.pc's prefix is not /usr"
[[ -z $(pkg-config --cflags vdisk) ]] || fail "vdisk.pc gives flags for /usr: $(pkg-config --cflags vdisk)"
export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_ALLOW_SYSTEM_CFLAGS=1 PKG_CONFIG_ALLOW_SYSTEM_LIBS=1
read -r -a cflags <<<"$(pkg-config --cflags vdisk)"
read -r -a libs <<<"$(pkg-config --libs vdisk)"
[[ ${cflags[*]} == "-I$root/usr/include" ]] || fail "vdisk.pc's Cflags: ${cflags[*]}"
mkdir "$work/pc-build"
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "${cflags[@]}" "$here/consumer/consumer.c" \
  "${libs[@]}" -o "$work/pc-build/consumer_c"
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "${cflags[@]}" "$here/consumer/consumer.cc" \
  "${libs[@]}" -o "$work/pc-build/consumer_cc"
grep -q 'NEEDED.*\[libvdisk.so.0\]' < <(readelf -d "$work/pc-build/consumer_c") ||
  fail "the C consumer does not load libvdisk.so.0"
unset PKG_CONFIG_LIBDIR PKG_CONFIG_SYSROOT_DIR PKG_CONFIG_ALLOW_SYSTEM_CFLAGS PKG_CONFIG_ALLOW_SYSTEM_LIBS
run_on_image pc_c "$work/pc-build/consumer_c"
run_on_image pc_cc "$work/pc-build/consumer_cc"

# CMake: find_package in the scratch root's /usr.
cmake -S "$here/consumer" -B "$work/cmake-build" ${CMAKE_GENERATOR:+-G "$CMAKE_GENERATOR"} \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$root/usr" -DVDISK_VERSION="$version" >"$work/cmake-configure.log" ||
  { cat "$work/cmake-configure.log"; fail "the CMake consumer does not configure"; }
grep -q "vdisk_DIR:PATH=$root/usr/lib/$triplet/cmake/vdisk" "$work/cmake-build/CMakeCache.txt" ||
  fail "find_package found another vdisk: $(grep vdisk_DIR "$work/cmake-build/CMakeCache.txt")"
cmake --build "$work/cmake-build" >"$work/cmake-build.log" ||
  { cat "$work/cmake-build.log"; fail "the CMake consumer does not build"; }
run_on_image cmake_c "$work/cmake-build/consumer_c"
run_on_image cmake_cc "$work/cmake-build/consumer_cc"

# ---- The Python module from python3-vdisk ----------------------------------
# The unpacked module, over the unpacked libvdisk.so.0, reads what the
# unpacked diskshell put on an image.
python_run=$work/run-python
mkdir "$python_run"
printf 'Hello from the package.\n' >"$python_run/hello.txt"
(cd "$python_run" && "$root/usr/bin/mkdisk" &&
  "$root/usr/bin/diskshell" -w -c 'put hello hello.txt' >/dev/null)
export PYTHONPATH=$root/usr/lib/python3/dist-packages PYTHONDONTWRITEBYTECODE=1
listed=$(cd "$python_run" && python3 -c '
import os, vdisk
with open("/proc/self/maps") as maps:
    libraries = {os.path.realpath(line.split()[-1]) for line in maps if "libvdisk" in line}
with vdisk.open("virtualDisk.dat") as disk:
    print(vdisk.__file__, *libraries)
    print([(entry.name, entry.size) for entry in disk.list()], disk.read("hello", 24))
') || fail "the Python module does not work"
expected="$root/usr/lib/python3/dist-packages/vdisk/__init__.py $(realpath "$so")
[('hello', 64)] b'Hello from the package.\\n'"
[[ $listed == "$expected" ]] ||
  fail "the Python module, or the library it loaded, said:"$'\n'"$listed"
demo=$(cd "$python_run" && python3 -m vdisk virtualDisk.dat) || fail "python3 -m vdisk failed"
expected="entry  ufid  open  size  name
    0   308    no    64  hello
virtualDisk.dat: 1 file, 3968 bytes free for files (62 blocks), 9 entries free"
[[ $demo == "$expected" ]] || fail "python3 -m vdisk printed:"$'\n'"$demo"

echo "debian_test: the four packages pass lintian, install and work"
