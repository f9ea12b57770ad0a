#!/usr/bin/env bash
# Installs a built vdisk into a scratch prefix and uses it as a user would:
# the installed files, the tools and their versions, and a consumer program
# in C and one in C++ built against the installed tree twice, with CMake's
# find_package(vdisk) and with pkg-config, each run on a fresh image.
#
# Usage: install_test.sh BUILD_DIR WORK_DIR VERSION
# CC, CXX and CMAKE_GENERATOR name the compilers and generator to use.
set -euo pipefail

build=$1
work=$2
version=$3
here=$(cd "$(dirname "$0")" && pwd)
cc=${CC:-cc}
cxx=${CXX:-c++}

fail() {
  echo "install_test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"

# ---- What is installed, all of it ----------------------------------------
pc=$(cd "$prefix" && find . -name vdisk.pc | sed 's|^\./||')
[[ -n $pc ]] || fail "no vdisk.pc installed"
lib=${pc%/pkgconfig/vdisk.pc}
if [[ -e $prefix/$lib/libvdisk.so ]]; then
  kind=shared  # and the static library beside it
  library_files=("$lib/libvdisk.a" "$lib/libvdisk.so" "$lib/libvdisk.so.${version%%.*}"
                 "$lib/libvdisk.so.$version")
else
  kind=static
  library_files=("$lib/libvdisk.a")
fi
# vdiskmount and its page, when this build has it (libfuse3).
mount_files=()
if [[ -e $build/mount/vdiskmount ]]; then
  mount_files=(bin/vdiskmount share/man/man1/vdiskmount.1)
fi
expected=$(printf '%s\n' bin/catalog bin/diskcheck bin/diskshell bin/mkdisk bin/spacereport \
  bin/vdisk-conform \
  "${mount_files[@]}" \
  include/vdisk/library.h "${library_files[@]}" \
  "$lib/cmake/vdisk/vdiskConfig.cmake" "$lib/cmake/vdisk/vdiskConfigVersion.cmake" \
  "$lib/cmake/vdisk/vdiskTargets-*.cmake" "$lib/cmake/vdisk/vdiskTargets.cmake" \
  "$lib/pkgconfig/vdisk.pc" share/doc/vdisk/LICENSE \
  share/man/man1/catalog.1 share/man/man1/diskcheck.1 share/man/man1/diskshell.1 \
  share/man/man1/mkdisk.1 share/man/man1/spacereport.1 share/man/man1/vdisk-conform.1 \
  share/man/man3/vdisk.3 | LC_ALL=C sort)
actual=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
mapfile -t want <<<"$expected"
mapfile -t have <<<"$actual"
[[ ${#want[@]} -eq ${#have[@]} ]] ||
  fail "installed files differ:"$'\n'"expected:"$'\n'"$expected"$'\n'"installed:"$'\n'"$actual"
for i in "${!want[@]}"; do
  # shellcheck disable=SC2053  # the expected names may hold a pattern
  [[ ${have[$i]} == ${want[$i]} ]] ||
    fail "installed ${have[$i]} where ${want[$i]} was expected"$'\n'"$actual"
done

# ---- The tools -------------------------------------------------------------
for tool in mkdisk diskshell diskcheck vdisk-conform ${mount_files:+vdiskmount}; do
  answer=$("$prefix/bin/$tool" --version)
  [[ ${answer%%$'\n'*} == "$tool (vdisk) $version" ]] || fail "$tool --version says '$answer'"
done

# The installed vdisk-conform builds against the installed header and
# passes the installed library.
"$prefix/bin/vdisk-conform" -g text -g size "$prefix/$lib/libvdisk.a" >"$work/conform.out" 2>&1 ||
  fail "the installed vdisk-conform does not pass the installed library:"$'\n'"$(cat "$work/conform.out")"

# Runs a program in a fresh folder on a new empty image made by the
# installed mkdisk; its output goes to $work/NAME.out.
run_on_image() {
  local name=$1
  shift
  mkdir "$work/run-$name"
  (cd "$work/run-$name" && "$prefix/bin/mkdisk" && "$@") >"$work/$name.out"
}

# Compares a run's output with the expected one.
same() {
  diff -u "$here/expected/$2" "$work/$1.out" || fail "$1 printed something else than $2"
}

# After the C consumer, the installed tools see what it made, and the
# image is consistent.
after_c() {
  "$prefix/bin/spacereport"
  "$prefix/bin/catalog" x
  "$prefix/bin/diskcheck"
}

# ---- The consumers, built with CMake --------------------------------------
cmake -S "$here/consumer" -B "$work/cmake-build" ${CMAKE_GENERATOR:+-G "$CMAKE_GENERATOR"} \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DVDISK_VERSION="$version" >"$work/cmake-configure.log"
cmake --build "$work/cmake-build" >"$work/cmake-build.log"
grep -q "vdisk_DIR:PATH=$prefix/$lib/cmake/vdisk" "$work/cmake-build/CMakeCache.txt" ||
  fail "find_package found another vdisk: $(grep vdisk_DIR "$work/cmake-build/CMakeCache.txt")"
run_on_image cmake_c "$work/cmake-build/consumer_c"
same cmake_c consumer_c.out
run_on_image cmake_cc "$work/cmake-build/consumer_cc"
same cmake_cc consumer_cc.out
(cd "$work/run-cmake_c" && after_c) >"$work/cmake_c_after.out"
same cmake_c_after after_consumer_c.out

# ---- The consumers, built with pkg-config ---------------------------------
# Only the installed tree: PKG_CONFIG_LIBDIR replaces the system's folders.
export PKG_CONFIG_LIBDIR=$prefix/$lib/pkgconfig
unset PKG_CONFIG_PATH
[[ $(pkg-config --modversion vdisk) == "$version" ]] || fail "vdisk.pc has another version"
[[ $(realpath "$(pkg-config --variable=prefix vdisk)") == $(realpath "$prefix") ]] ||
  fail "vdisk.pc does not find its prefix: $(pkg-config --variable=prefix vdisk)"
read -r -a cflags <<<"$(pkg-config --cflags vdisk)"
read -r -a libs <<<"$(pkg-config --libs --static vdisk)"
mkdir "$work/pc-build"
# The C consumer links with the C compiler: libvdisk needs no C++ runtime.
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "${cflags[@]}" "$here/consumer/consumer.c" \
  "${libs[@]}" -o "$work/pc-build/consumer_c"
"$cxx" -std=c++20 -Wall -Wextra -Wpedantic -Werror "${cflags[@]}" "$here/consumer/consumer.cc" \
  "${libs[@]}" -o "$work/pc-build/consumer_cc"
needed=$(readelf -d "$work/pc-build/consumer_c" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort |
  tr '\n' ' ')
if [[ $kind == static ]]; then
  [[ $needed == "libc.so.6 " ]] || fail "the static C consumer loads $needed"
else
  [[ $needed == "libc.so.6 libvdisk.so.${version%%.*} " ]] || fail "the C consumer loads $needed"
  export LD_LIBRARY_PATH=$prefix/$lib
fi
run_on_image pc_c "$work/pc-build/consumer_c"
same pc_c consumer_c.out
run_on_image pc_cc "$work/pc-build/consumer_cc"
same pc_cc consumer_cc.out

echo "install_test: the $kind install in $prefix works"
