#!/usr/bin/env bash
# The lint of the tree, for CI: every C and C++ source formatted as
# .clang-format says, and clean under the checks of .clang-tidy.
#
# Usage: tests/packaging/lint.sh [BUILD_DIR]
# BUILD_DIR holds compile_commands.json (default build/lint, configured here
# when missing). CLANG_FORMAT and CLANG_TIDY name the tools (default the
# version 14 ones); JOBS the number of clang-tidy processes.
set -euo pipefail

cd "$(dirname "$0")/../.."
build=${1:-build/lint}
clang_format=${CLANG_FORMAT:-clang-format-14}
clang_tidy=${CLANG_TIDY:-clang-tidy-14}
jobs=${JOBS:-$(nproc)}
folders=(library common spacereport catalog mkdisk diskshell diskcheck mount conform tests bench fuzz web)

mapfile -t sources < <(find "${folders[@]}" -type f \
  \( -name '*.c' -o -name '*.cc' -o -name '*.h' \) 2>/dev/null | LC_ALL=C sort)
[[ ${#sources[@]} -gt 0 ]] || { echo "lint: no sources found" >&2; exit 1; }

status=0
echo "lint: clang-format on ${#sources[@]} files"
"$clang_format" --dry-run --Werror "${sources[@]}" || status=1

if [[ ! -f $build/compile_commands.json ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
fi
# Generated sources and headers (and the test discovery files) must exist.
cmake --build "$build" >/dev/null

# clang-tidy on every source file the build compiles; the headers are
# checked through them (HeaderFilterRegex).
mapfile -t units < <(printf '%s\n' "${sources[@]}" | grep -E '\.(c|cc)$' |
  while read -r file; do
    grep -qF "\"file\": \"$PWD/$file\"" "$build/compile_commands.json" && echo "$file"
  done)
echo "lint: $clang_tidy on ${#units[@]} files"
printf '%s\n' "${units[@]}" |
  xargs -P "$jobs" -n 1 "$clang_tidy" -p "$build" --quiet --use-color=false \
    >"$build/clang-tidy.log" 2>&1 || status=1
grep -E '(warning|error): ' "$build/clang-tidy.log" | sort -u || true

if [[ $status -ne 0 ]]; then
  echo "lint: FAILED (clang-tidy's whole output: $build/clang-tidy.log)" >&2
  exit 1
fi
echo "lint: clean"
