#!/usr/bin/env bash
# The manual pages: each renders with man and with groff without a single
# warning and has the sections a reader looks for; each program's page
# names exactly the options its --help names; the diskcheck page lists
# exactly the problem codes of the checker, in its order, each with whether
# -p repairs it, and the exit statuses diskcheck has.
#
# Usage: man_test.sh SOURCE_DIR MKDISK DISKSHELL DISKCHECK VDISK_CONFORM [VDISKMOUNT]
# (VDISKMOUNT empty or missing when vdiskmount is not built.)
set -euo pipefail

source=$1
declare -A program=([mkdisk]=$2 [diskshell]=$3 [diskcheck]=$4 [vdisk-conform]=$5
  [vdiskmount]=${6:-})
man_dir=$source/man
failures=0
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "man_test: $*" >&2
  failures=$((failures + 1))
}

pages=$(cd "$man_dir" && LC_ALL=C ls)
[[ $pages == $'catalog.1\ndiskcheck.1\ndiskshell.1\nmkdisk.1\nspacereport.1\nvdisk-conform.1\nvdisk.3\nvdiskmount.1' ]] ||
  fail "man/ holds other pages than the seven programs' and vdisk.3: $pages"

# The lines of one section of a page's source, without its .SH line.
section() {
  awk -v name="$2" '/^\.SH / { inside = ($0 == ".SH " name || $0 == ".SH \"" name "\"") ; next }
                    inside' "$1"
}

# The tags of a section's .TP items: the line after each .TP.
tags() {
  section "$1" "$2" | awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }'
}

for page in "$man_dir"/*.[13]; do
  name=$(basename "$page")
  section_number=${name##*.}
  name=${name%.*}
  # SEE ALSO names the six other programs, each a reader may want next.
  for other in catalog diskcheck diskshell mkdisk spacereport vdisk-conform vdiskmount; do
    [[ $other == "$name" ]] && continue
    section "$page" "SEE ALSO" | grep >/dev/null "^\.BR ${other//-/\\\\-} (1)" ||
      fail "the SEE ALSO of $name.$section_number does not name $other"
  done
  warnings=$(groff -man -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "groff warns about $name.1:"$'\n'"$warnings"
  rendered=$(MANWIDTH=80 man --warnings=w -E UTF-8 -l "$page" 2>"$scratch/warnings" || true)
  warnings=$(cat "$scratch/warnings")
  [[ -z $warnings ]] || fail "man warns about $name.1:"$'\n'"$warnings"
  # A program's page says how it ends; the library's what its calls return.
  ending="EXIT STATUS"
  [[ $section_number == 3 ]] && ending="RETURN VALUE"
  for heading in NAME SYNOPSIS DESCRIPTION "$ending" FILES EXAMPLES "SEE ALSO"; do
    grep -q "^$heading\$" <<<"$rendered" || fail "$name.$section_number has no $heading section"
  done
  grep -q "^\.TH ${name^^} $section_number " "$page" ||
    fail "$name.$section_number is not titled ${name^^} in section $section_number"
  grep -qE "^${name//-/\\\\-}(_[a-z]+)?[ ,].*\\\\- " "$page" ||
    fail "the NAME line of $name.$section_number does not name $name"
  [[ $(tags "$page" FILES) == *'.I virtualDisk.dat'* ]] ||
    fail "$name.$section_number lists no virtualDisk.dat"
done

# Options: the words that begin with a hyphen in --help's option lines
# and in the tags of the page's OPTIONS section, as two sorted lists.
for name in mkdisk diskshell diskcheck vdisk-conform vdiskmount; do
  [[ -n ${program[$name]} ]] || continue
  from_help=$("${program[$name]}" --help | grep -E '^ +-' |
    grep -oE '(^|[ ,])--?[a-zA-Z][a-z-]*' | tr -d ' ,' | sort -u)
  from_page=$(tags "$man_dir/$name.1" OPTIONS | sed 's/\\-/-/g' |
    grep -oE '(^|[ "])--?[a-zA-Z][a-z-]*' | tr -d ' "' | sort -u)
  [[ $from_help == "$from_page" ]] ||
    fail "$name.1 and $name --help name other options:"$'\n'"$(diff <(echo "$from_help") <(echo "$from_page"))"
done
for name in spacereport catalog; do
  [[ -z $(tags "$man_dir/$name.1" OPTIONS) ]] || fail "$name.1 lists options $name does not have"
done

# The problem codes: check.h names them in the order of the passes, and
# check.cc's table says which -p repairs.
codes=$(grep -oE '// [TLSBI][0-9]{2} ' "$source/library/check.h" | awk '{print $2}')
[[ $(wc -l <<<"$codes") -ge 10 ]] || fail "read only $(wc -l <<<"$codes") codes from check.h"
expected=$(while read -r code; do
  preen=$(grep -oE "\"$code\", (true|false)" "$source/library/check.cc" | awk '{print $2}')
  [[ $preen == true ]] && echo "$code yes" || echo "$code no"
done <<<"$codes")
listed=$(tags "$man_dir/diskcheck.1" PROBLEMS |
  sed -n 's/^\.BR \([TLSBI][0-9][0-9]\) "  (\\-p: \(yes\|no\))"$/\1 \2/p')
[[ $expected == "$listed" ]] ||
  fail "diskcheck.1 lists other problems than check.h:"$'\n'"$(diff <(echo "$expected") <(echo "$listed"))"
[[ $(tags "$man_dir/diskcheck.1" PROBLEMS | wc -l) -eq $(wc -l <<<"$codes") ]] ||
  fail "diskcheck.1 has PROBLEMS items that are no code"

statuses=$(grep -oE 'kExit[A-Za-z]+ = [0-9]+' "$source/diskcheck/diskcheck.h" | awk '{print $3}' |
  sort -n)
documented=$(tags "$man_dir/diskcheck.1" "EXIT STATUS" | sed -n 's/^\.B \([0-9]*\)$/\1/p' | sort -n)
[[ $statuses == "$documented" && -n $statuses ]] ||
  fail "diskcheck.1 gives the exit statuses ${documented//$'\n'/ }, diskcheck has ${statuses//$'\n'/ }"

[[ $failures -eq 0 ]] || exit 1
echo "man_test: the eight pages render cleanly and match the programs and the library"
