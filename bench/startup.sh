#!/bin/sh
# Start-up of the programs against startup_floor, a C program that makes
# spacereport's system calls by hand (open, flock, one read of the bitmap,
# four lines). All run side by side, interleaved, on one empty image in a
# memory-backed folder; each program's mean time should stay within 1.2
# times the C program's.
#
#   bench/startup.sh BUILD_DIR [RUNS]      (RUNS: 2000 by default)
set -eu

build=${1:?usage: startup.sh BUILD_DIR [RUNS]}
runs=${2:-2000}
build=$(cd "$build" && pwd)

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  folder=$(mktemp -d /dev/shm/vdisk-startup.XXXXXX)
else
  folder=$(mktemp -d)
fi
trap 'rm -rf "$folder"' EXIT INT TERM
cd "$folder"
"$build/mkdisk/mkdisk"

echo "$runs runs of each, interleaved, in $folder"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
# The build type of the programs, from the build's cache, and whether it
# is optimised: start-up times of a debug or sanitizer build say little.
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
sanitized=$(sed -n 's/^VDISK_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")
case $type in
  Release | RelWithDebInfo | MinSizeRel) built="optimised" ;;
  *) built="NOT optimised" ;;
esac
case $sanitized in
  ON) built="$built, under the sanitizers" ;;
esac
case $built in
  optimised) ;;
  *) built="$built: these times say little; use the default preset" ;;
esac
echo "build: ${type:-no build type}, $built"
# mkdisk -f empties the image in place (64 KiB of zeros and an fsync), so
# it does more than the floor; it keeps the image empty for the others.
"$build/bench/startup_timer" "$runs" \
  "$build/bench/startup_floor" \
  "$build/spacereport/spacereport" \
  "$build/catalog/catalog x" \
  "$build/diskcheck/diskcheck -n" \
  "$build/mkdisk/mkdisk -f" \
  "$build/mkdisk/mkdisk --version" |
  awk 'NR == 1 { print; next }
       { verdict = ($(NF - 1) <= 1.2) ? "" : "  over 1.2"; print $0 verdict }'
