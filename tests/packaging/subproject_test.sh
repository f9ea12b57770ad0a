#!/usr/bin/env bash
# vdisk as a subproject: a project that takes it in with add_subdirectory
# builds the C and C++ consumers against vdisk::library, which names only
# the folder that holds vdisk/library.h; vdisk's own tests, benchmarks and
# fuzzers are not built, its warnings are no errors there, and its targets
# carry its prefix. The consumers then run as against an installed tree.
#
# Usage: subproject_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail

source=$(cd "$1" && pwd)
work=$2
here=$(cd "$(dirname "$0")" && pwd)

fail() {
  echo "subproject_test: $*" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work"
cmake -S "$here/subproject" -B "$work/build" ${CMAKE_GENERATOR:+-G "$CMAKE_GENERATOR"} \
  -DCMAKE_C_COMPILER="${CC:-cc}" -DCMAKE_CXX_COMPILER="${CXX:-c++}" \
  -DVDISK_SOURCE_DIR="$source" >"$work/configure.log" || { cat "$work/configure.log"; fail "configure failed"; }
cmake --build "$work/build" >"$work/build.log" || { cat "$work/build.log"; fail "build failed"; }

cache=$work/build/CMakeCache.txt
for option in VDISK_BUILD_TESTS VDISK_BUILD_BENCHMARKS VDISK_WERROR; do
  grep -q "^$option:BOOL=OFF$" "$cache" || fail "$option is not OFF in a subproject: $(grep "^$option" "$cache")"
done
targets=$(cmake --build "$work/build" --target help)
for target in library_tests program_tests vdisk_bench fuzz_check; do
  [[ $targets != *"$target"* ]] || fail "a subproject builds vdisk's $target"
done
for target in vdisk_library vdisk_demo vdisk_diskshell; do
  [[ $targets == *"$target"* ]] || fail "no target $target"
done
[[ $targets != *": library"* && $targets != *" demo"$'\n'* ]] || fail "a target without the vdisk_ prefix"

# The consumers' include path holds vdisk/library.h and none of the
# library's other headers.
commands=$(grep '"command"' "$work/build/compile_commands.json" | grep 'consumer\.c')
[[ $commands == *"-I$work/build/vdisk/library/include"* ]] || fail "no include folder of vdisk/: $commands"
[[ $commands != *"-I$source/library "* ]] || fail "the library's own headers are on the path: $commands"

for program in consumer_c consumer_cc; do
  mkdir "$work/run-$program"
  (cd "$work/run-$program" && "$work/build/vdisk/mkdisk/mkdisk" && "$work/build/$program") \
    >"$work/$program.out"
  diff -u "$here/expected/$program.out" "$work/$program.out" || fail "$program printed something else"
done
echo "subproject_test: vdisk builds and works as a subproject"
