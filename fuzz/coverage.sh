#!/bin/sh
# Line and branch coverage of library/*.cc over every test suite together,
# the replays of the fuzz seeds and findings included, from a gcc build
# with --coverage. Prints the summary of each file, the totals, and every
# branch that no test took, as FILE:LINE and which of the line's branches.
#
#   fuzz/coverage.sh [BUILD_DIR] [EXTRA_INPUT_DIR...]
#
# BUILD_DIR defaults to build/coverage. Each EXTRA_INPUT_DIR named
# fuzz_operations or fuzz_check (for example a working corpus of the fuzz
# build, build/fuzz/fuzz-corpus/fuzz_check) is replayed as well.
#
# Needs, besides the build's cmake, ninja, g++ and GoogleTest: gcovr and
# python3, and gcc's gcov (Debian: apt-get install gcovr; .ci/run installs
# it). The script checks for them first and stops with one line naming
# what is missing. Exits non-zero when a tool is missing or the build
# fails; failing tests are reported and still counted.
set -eu

# Each command the script runs that a build machine may lack, with the
# Debian package that has it.
missing=
for need in cmake:cmake ninja:ninja-build gcov:gcc gcovr:gcovr python3:python3; do
  command -v "${need%%:*}" >/dev/null 2>&1 || missing="$missing ${need#*:}"
done
if [ -n "$missing" ]; then
  case $missing in
    *" "*" "*) them=them ;;
    *) them=it ;;
  esac
  echo "coverage.sh: missing${missing}; install $them with: apt-get install${missing}" >&2
  exit 2
fi

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:-$root/build/coverage}
[ $# -gt 0 ] && shift

mkdir -p "$build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_FLAGS=--coverage -DCMAKE_CXX_FLAGS=--coverage \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DVDISK_SANITIZE=OFF -DVDISK_BUILD_FUZZERS=OFF -DVDISK_BUILD_BENCHMARKS=OFF \
  >"$build/coverage-configure.log"
# An optional tool the build lacks (GoogleTest) leaves out the tests that
# need it, and with them their coverage: say so.
grep 'not found' "$build/coverage-configure.log" | sed 's/^-- /coverage.sh: /' >&2 || true
cmake --build "$build"
find "$build" -name '*.gcda' -delete

# The packaging tests build programs of their own against the installed
# library, which cannot link objects built with --coverage: left out.
status=0
ctest --test-dir "$build" --output-on-failure -j 8 -LE packaging \
  >"$build/coverage-ctest.log" 2>&1 || status=$?
tail -n 3 "$build/coverage-ctest.log"
if [ "$status" -ne 0 ]; then
  echo "coverage.sh: some tests failed (see $build/coverage-ctest.log); their coverage counts"
fi
for extra in "$@"; do
  target=$(basename "$extra")
  "$build/fuzz/${target}_replay" "$extra" 2>&1 | tail -n 1
done

cd "$root"
gcovr --root "$root" --object-directory "$build" --filter 'library/.*\.cc$' \
  --exclude-directories '.*/CMakeFiles/[0-9.]+$' \
  --exclude-unreachable-branches --exclude-throw-branches \
  --json "$build/coverage.json" --txt "$build/coverage-branches.txt" --branches --print-summary
grep -v '^-*$' "$build/coverage-branches.txt" | sed -n '2,$p' | grep -v '^TOTAL' || true
python3 - "$build/coverage.json" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
print("\nUncovered branches (file:line: branches not taken of those on the line)")
for item in sorted(report["files"], key=lambda f: f["file"]):
    for line in item["lines"]:
        branches = line.get("branches", [])
        missed = [str(i) for i, b in enumerate(branches) if b["count"] == 0]
        if missed and not line.get("gcovr/noncode", False):
            print("%s:%d: %s of %d%s" % (item["file"], line["line_number"], ",".join(missed),
                                      len(branches), "" if line["count"] else " (line not run)"))
EOF
