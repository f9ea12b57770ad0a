#!/usr/bin/env bash
# vdisk-conform on the plain library of literal/, which follows the
# system's algorithms as they read, faults and all, with its spacereport
# and catalog. Without --strict every case passes, and the cases where it
# answers otherwise than vdisk's library are reported "as designed, not
# mended": exactly those of literal_designed.txt. With --strict exactly
# those fail. The random sequences find no difference. Each planted fault
# of literal_faults.txt (a copy of literal/library.c with one sed change)
# fails with the line the table names.
#
# Usage: literal_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
kit=$build/conform/vdisk-conform
here=$source/tests/conform
literal=$here/literal
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

fail() {
  echo "literal_test: $*" >&2
  failures=$((failures + 1))
}

# The report's cases, a line each as literal_designed.txt names them: those
# passed as designed ("designed") or failed ("failed"), with a check that
# no group was left out and that the totals add up.
cases_of() {
  python3 - "$1" "$2" <<'EOF'
import json, sys
report = json.load(open(sys.argv[1]))
kind = sys.argv[2]
cases = 0
for group in report["groups"]:
    if group["skipped"]:
        sys.exit("group %s left out" % group["key"])
    cases += group["cases"]
    for case in group["cases_as_designed" if kind == "designed" else "cases_failed"]:
        print("%s: %s on %s" % (group["key"], case["call"], case["image"]))
if report["passed"] + report["failed"] != cases:
    sys.exit("%d passed and %d failed of %d cases" % (report["passed"], report["failed"], cases))
EOF
}

grep -v '^#' "$here/literal_designed.txt" >"$scratch/designed.txt"
designed=$(wc -l <"$scratch/designed.txt")

# ---- Without --strict: every case passes, the design's own as designed ----
status=0
"$kit" --json "$literal" >"$scratch/plain.json" 2>"$scratch/plain.err" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status without --strict, expected 0:"$'\n'"$(cat "$scratch/plain.err")"
if cases_of "$scratch/plain.json" failed >"$scratch/plain_failed.txt" &&
  cases_of "$scratch/plain.json" designed >"$scratch/plain_designed.txt"; then
  [[ ! -s $scratch/plain_failed.txt ]] ||
    fail "cases failed without --strict:"$'\n'"$(cat "$scratch/plain_failed.txt")"
  diff "$scratch/designed.txt" "$scratch/plain_designed.txt" >"$scratch/designed.diff" ||
    fail "the cases as designed are not those of literal_designed.txt (< expected, > reported):"$'\n'"$(cat "$scratch/designed.diff")"
else
  fail "the JSON report does not hold together"
fi

# The text report names them in its own words, and the count of each group.
"$kit" "$literal" >"$scratch/plain.out" 2>&1 || true
grep -qE "^[0-9]+ passed, 0 failed$" "$scratch/plain.out" || fail "no clean closing line:"$'\n'"$(cat "$scratch/plain.out")"
for line in \
  'file write: 41 of 41 cases (14 as designed, not mended)' \
  'bitmap: 48 of 48 cases (1 as designed, not mended)' \
  'as designed, not mended: my_read_bitmap(128) on the busy image: the design reads any byte' \
  'as designed, not mended: my_write(308, "dddddddddddddddd..." (192 bytes), 192, 0) on S01: notes'"'"' slot 1 names block 5: the design writes the block of the metadata' \
  'as designed, not mended: my_write(308, "xxxxxxxxxxxxxxxx..." (128 bytes), 128, 0) on the full disk: ' \
  'as designed, not mended: my_delete("notes") on L02: notes'"'"' inode 488 links to itself: the design'"'"'s clearing comes back'; do
  grep -qF -- "$line" "$scratch/plain.out" || fail "the report does not say '$line':"$'\n'"$(cat "$scratch/plain.out")"
done
[[ $(grep -c '^  as designed, not mended: ' "$scratch/plain.out") -eq $designed ]] ||
  fail "the text report does not list $designed cases as designed"

# ---- With --strict: exactly those fail -------------------------------------
status=0
"$kit" --strict --json "$literal" >"$scratch/strict.json" 2>&1 || status=$?
[[ $status -eq 1 ]] || fail "exit status $status with --strict, expected 1"
if cases_of "$scratch/strict.json" failed >"$scratch/strict_failed.txt"; then
  diff "$scratch/designed.txt" "$scratch/strict_failed.txt" >"$scratch/strict.diff" ||
    fail "--strict fails other cases than literal_designed.txt's (< expected, > failed):"$'\n'"$(cat "$scratch/strict.diff")"
  python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); assert r["failed"] == int(sys.argv[2]), r["failed"]; assert all(c["as_designed"] for g in r["groups"] for c in g["cases_failed"])' \
    "$scratch/strict.json" "$designed" || fail "--strict: the count of failures is not $designed, or one is not as designed"
else
  fail "the JSON report of --strict does not hold together"
fi

# ---- The random sequences ------------------------------------------------------
# Under the sanitizers each of the kit's runs costs ten times as much: a
# tenth of the sequences there.
sequences=200
if nm "$build/library/libvdisk.a" 2>/dev/null | grep '__asan_' >/dev/null; then
  sequences=20
fi
status=0
"$kit" -g text --random="$sequences" --seed 1 "$literal" >"$scratch/random.out" 2>&1 || status=$?
if [[ $status -ne 0 ]] || ! grep -qx "random: $sequences sequences from seed 1: no difference" "$scratch/random.out"; then
  fail "the random sequences differ (status $status):"$'\n'"$(cat "$scratch/random.out")"
fi

# ---- Planted faults ------------------------------------------------------------
while IFS='|' read -r name expression group expected; do
  [[ -z $name || $name == \#* ]] && continue
  work=$(mktemp -d "$scratch/fault.XXXXXX")
  cp "$literal"/*.c "$work/"
  sed -e "$expression" "$literal/library.c" >"$work/library.c"
  if cmp -s "$literal/library.c" "$work/library.c"; then
    fail "$name: the sed expression changes nothing"
    continue
  fi
  status=0
  "$kit" -g "$group" "$work" >"$work/out" 2>&1 || status=$?
  if [[ $status -ne 1 ]]; then
    fail "$name: exit status $status, expected 1:"$'\n'"$(cat "$work/out")"
  elif ! grep -qF -- "$expected" "$work/out"; then
    fail "$name: the report does not say '$expected':"$'\n'"$(cat "$work/out")"
  fi
done <"$here/literal_faults.txt"

[[ $failures -eq 0 ]] || exit 1
echo "literal_test: the plain library passes with $designed cases as designed, fails exactly those under --strict, and $(grep -vc '^#' "$here/literal_faults.txt") planted faults are each named"
