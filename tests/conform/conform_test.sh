#!/usr/bin/env bash
# vdisk-conform on vdisk's own library (every case passes, the random
# sequences find nothing), on an implementation that crashes and loops
# (each named, the run goes on), and on the planted faults of faults.txt:
# each a copy of one of the library's sources with one sed change, built
# by the kit with the rest of the library, must fail with the difference
# the table names. One of them is found again by the random sequences of
# the default run and shrunk to a script.
#
# Usage: conform_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
kit=$build/conform/vdisk-conform
library=$build/library/libvdisk.a
here=$source/tests/conform
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "conform_test: $*" >&2
  failures=$((failures + 1))
}

# A sanitized build's archive needs the sanitizers' runtime, which the
# kit's plain builds of an implementation do not link: there only the
# kit itself is checked, on broken.c.
sanitized=0
if nm "$library" 2>/dev/null | grep '__asan_' >/dev/null; then
  sanitized=1
fi

# ---- A crash and a loop are failed cases, not a failed kit ---------------
status=0
"$kit" -g text "$here/broken.c" >"$scratch/broken.out" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "broken.c: exit status $status, expected 1"
grep -q 'FAILED itoa(-1) on the empty image' "$scratch/broken.out" &&
  grep -q 'ended by signal 11 (Segmentation fault)' "$scratch/broken.out" ||
  fail "broken.c: the crash of itoa(-1) is not named:"$'\n'"$(cat "$scratch/broken.out")"
grep -qE 'FAILED reverse\("a"\)' "$scratch/broken.out" &&
  grep -qE 'signal 24|did not end' "$scratch/broken.out" ||
  fail "broken.c: the loop of reverse(\"a\") is not named:"$'\n'"$(cat "$scratch/broken.out")"
grep -qE 'FAILED itoa\(1\)' "$scratch/broken.out" && fail "broken.c: itoa(1) failed too"
if ((sanitized)); then
  [[ $failures -eq 0 ]] || exit 1
  echo "conform_test: a crash and a loop are each named (a sanitized build: the rest needs a plain one)"
  exit 0
fi

# ---- vdisk's own library passes ------------------------------------------
if ! "$kit" --strict --seed 1 "$library" >"$scratch/own.out" 2>&1; then
  fail "vdisk's own library does not pass:"$'\n'"$(cat "$scratch/own.out")"
fi
grep -qE '^[0-9]+ passed, 0 failed$' "$scratch/own.out" || fail "no clean closing line for our own library"
"$kit" --json -g size "$library" >"$scratch/own.json"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); assert r["failed"] == 0 and r["passed"] > 10, r' \
  "$scratch/own.json" || fail "--json does not say that our own library passed"

# ---- Planted faults -------------------------------------------------------
# The rest of the library: its archive without the changed source's object.
while IFS='|' read -r name file expression group options expected; do
  [[ -z $name || $name == \#* ]] && continue
  work=$scratch/${name// /_}
  mkdir -p "$work"
  sed -e "$expression" "$source/library/$file" >"$work/$file"
  if cmp -s "$source/library/$file" "$work/$file"; then
    fail "$name: the sed expression changes nothing in $file"
    continue
  fi
  cp "$library" "$work/rest.a"
  ar d "$work/rest.a" "$file.o"
  status=0
  # shellcheck disable=SC2086  # the options are words
  "$kit" -D VDISK_INSIDE -I "$source/library" -g "$group" $options "$work/$file" "$work/rest.a" \
    >"$work/out" 2>&1 || status=$?
  if [[ $status -ne 1 ]]; then
    fail "$name: exit status $status, expected 1:"$'\n'"$(cat "$work/out")"
  elif ! grep -qF -- "$expected" "$work/out"; then
    fail "$name: the report does not say '$expected':"$'\n'"$(cat "$work/out")"
  fi
done <"$here/faults.txt"

# ---- The random sequences find a fault and shrink it ---------------------
work=$scratch/random
mkdir -p "$work"
sed -e 's/if (!entry.in_use() \x7c\x7c entry.open_flag != 1) {/if (!entry.in_use()) {/' \
  "$source/library/contents.cc" >"$work/contents.cc"
cp "$library" "$work/rest.a"
ar d "$work/rest.a" contents.cc.o
status=0
"$kit" -D VDISK_INSIDE -I "$source/library" -g text --random --seed 5 "$work/contents.cc" \
  "$work/rest.a" >"$work/out" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "random: exit status $status, expected 1"
grep -qE '^random: sequence [0-9]+ of seed 5 differs; shrunk from [0-9]+ steps to [0-9]+:' "$work/out" ||
  fail "random: no shrunk sequence:"$'\n'"$(cat "$work/out")"
# The script replays with diskshell and ends with the write that differs.
awk '/^    # vdisk-conform --random/ { inside = 1 } inside && /^    / { sub(/^    /, ""); print }' \
  "$work/out" >"$work/steps.txt"
tail -n 1 "$work/steps.txt" | grep '^write ' >/dev/null || fail "random: the script does not end in a write:"$'\n'"$(cat "$work/steps.txt")"
steps=$(grep -vc '^#' "$work/steps.txt")
((steps <= 3)) || fail "random: the shortest sequence has $steps steps:"$'\n'"$(cat "$work/steps.txt")"
(cd "$work" && "$build/mkdisk/mkdisk" && "$build/diskshell/diskshell" -w -k -f steps.txt \
  >/dev/null 2>&1) || true
[[ -s $work/virtualDisk.dat ]] || fail "random: diskshell did not replay the script"

[[ $failures -eq 0 ]] || exit 1
echo "conform_test: our library passes; a crash, a loop and $(grep -vc '^#' "$here/faults.txt") planted faults are each named; the random run found and shrank one"
