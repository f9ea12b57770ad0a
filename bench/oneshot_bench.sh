#!/usr/bin/env bash
# One-shot commands as whole processes against the tools people use
# instead: Debian's mtools on a FAT12 image of 64 KiB (mformat, 128 sectors
# of 512 bytes), and fsck.fat -n of dosfstools. Each row runs a vdisk
# command and its peer in pairs, interleaved (oneshot_timer), and prints
# both medians and their ratio. A command that changes its image gets it
# back before each run, outside the timed part, the same way for both
# tools: a put writes into an empty image, a delete deletes from an image
# that holds the file, a copy out makes a new host file. The rows that
# stand for one-shot diskshell commands are marked when over 0.8 times the
# peer in an optimised build; the script never fails on a time.
#
# Then mkdisk against mformat -C making a new image, in a memory-backed
# folder and in one on the disk that holds the build: mkdisk flushes the
# image and its folder before it is done (fsync), mformat does not.
#
#   bench/oneshot_bench.sh BUILD_DIR [ROUNDS]    (ROUNDS: 400 by default)
#
# Exits 77 when mtools or dosfstools are missing (Debian: apt-get install
# mtools dosfstools), 1 when a command fails.
set -euo pipefail

build=${1:?usage: oneshot_bench.sh BUILD_DIR [ROUNDS]}
rounds=${2:-400}
build=$(cd "$build" && pwd)
warm_up=$((rounds < 20 ? 1 : 10))
timer=$build/bench/oneshot_timer
diskshell=$build/diskshell/diskshell
catalog=$build/catalog/catalog
diskcheck=$build/diskcheck/diskcheck
mkdisk=$build/mkdisk/mkdisk

missing=""
for tool in mformat mcopy mdir mdel mtype fsck.fat; do
  command -v "$tool" >/dev/null 2>&1 || missing="$missing $tool"
done
if [[ -n $missing ]]; then
  echo "oneshot_bench: not found:$missing (Debian: apt-get install mtools dosfstools)" >&2
  exit 77
fi
mtools=$(command -v mcopy)
mdir=$(command -v mdir)
mdel=$(command -v mdel)
mtype=$(command -v mtype)
mformat=$(command -v mformat)
fsck_fat=$(command -v fsck.fat)
fat_geometry=(-T 128 -h 1 -s 128)

if [[ -d /dev/shm && -w /dev/shm ]]; then
  memory=$(mktemp -d /dev/shm/vdisk-oneshot.XXXXXX)
else
  memory=$(mktemp -d)
fi
disk=$(mktemp -d "$build/oneshot-bench.XXXXXX")
trap 'rm -rf "$memory" "$disk"' EXIT INT TERM
log=$memory/check.log

echo "$rounds rounds of each pair, interleaved, after $warm_up not counted"
echo "machine: $(nproc) CPUs, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
type=$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$build/CMakeCache.txt")
sanitized=$(sed -n 's/^VDISK_SANITIZE:BOOL=//p' "$build/CMakeCache.txt")
# Only an optimised build's rows are marked over 0.8.
judging=no
case $type in
  Release | RelWithDebInfo | MinSizeRel) built="optimised" judging=yes ;;
  *) built="NOT optimised: these times say little; use the default preset" ;;
esac
[[ $sanitized != ON ]] || built="under the sanitizers: these times say little" judging=no
echo "build: ${type:-no build type}, $built"
echo "peers: mtools $(dpkg-query -W -f '${Version}' mtools 2>/dev/null || echo '?')," \
  "dosfstools $(dpkg-query -W -f '${Version}' dosfstools 2>/dev/null || echo '?')"

# ------------------------------------------------------------ the images

# In FOLDER: the empty images (empty.dat, empty.fat) and the images that
# hold f, 4,032 bytes (full.dat, full.fat), and the host files of 64,
# 1,024 and 4,032 bytes.
make_images() {
  local folder=$1
  (
    cd "$folder"
    for size in 64 1024 4032; do
      yes 'a line of a host file for the one-shot benchmark' | head -c "$size" >"host$size"
    done
    "$mkdisk" -i empty.dat >/dev/null
    "$mformat" -C -i empty.fat "${fat_geometry[@]}" ::
    cp empty.dat full.dat
    cp empty.fat full.fat
    "$diskshell" -i full.dat -w -c 'put f host4032' >/dev/null
    "$mtools" -i full.fat host4032 ::f
    cp full.dat virtualDisk.dat
    cp full.fat img.fat
  ) >"$log" 2>&1 || {
    cat "$log" >&2
    exit 1
  }
}
make_images "$memory"

# ------------------------------------------------------------ the rows

# row WORK PEER JUDGED [-a FROM=TO | -A PATH | -b FROM=TO | -B PATH]... -- A... --vs B...
# Runs A and B once each, after putting back their files, and fails with
# their output when either fails; then times them and prints the table's
# row: WORK and A's median, PEER and B's, the ratio of the medians, and
# when JUDGED is yes and the ratio is over 0.8 a mark that says so.
row() {
  local work=$1 peer=$2 judged=$3
  shift 3
  local restores=()
  while [[ $1 != -- ]]; do
    restores+=("$1" "$2")
    shift 2
  done
  shift
  local a=() b=()
  while [[ $1 != --vs ]]; do
    a+=("$1")
    shift
  done
  shift
  b=("$@")
  put_back a "${restores[@]}"
  "${a[@]}" >"$log" 2>&1 || fail_row "$work" "${a[0]}"
  put_back b "${restores[@]}"
  "${b[@]}" >"$log" 2>&1 || fail_row "$work" "${b[0]}"
  local figures
  figures=$("$timer" -n "$rounds" -w "$warm_up" "${restores[@]}" -- "${a[@]}" --vs "${b[@]}")
  read -r a_median b_median ratio _ <<<"$figures"
  local mark=""
  if [[ $judged$judging == yesyes ]] && awk -v r="$ratio" 'BEGIN { exit !(r > 0.8) }'; then
    mark=" (over 0.8)"
  fi
  printf '| %s | %s ms | %s | %s ms | %.2f%s |\n' "$work" "$(ms "$a_median")" "$peer" \
    "$(ms "$b_median")" "$ratio" "$mark"
}

# put_back SIDE OPTION VALUE...: what the timer does before a run of SIDE
# (a or b), done once here.
put_back() {
  local side=$1
  shift
  while (($# > 0)); do
    case $side$1 in
      a-a | b-b) cp "${2%%=*}" "${2#*=}" ;;
      a-A | b-B) rm -f "$2" ;;
    esac
    shift 2
  done
}

fail_row() {
  echo "oneshot_bench: $1: $2 failed:" >&2
  cat "$log" >&2
  exit 1
}

ms() { awk -v us="$1" 'BEGIN { printf "%.2f", us / 1000 }'; }

header() {
  echo
  echo "| work | vdisk | peer | peer's time | vdisk / peer |"
  echo "|---|---|---|---|---|"
}

cd "$memory"
fresh_a=(-a empty.dat=virtualDisk.dat)
fresh_b=(-b empty.fat=img.fat)
full_a=(-a full.dat=virtualDisk.dat)
full_b=(-b full.fat=img.fat)
echo "folder: $memory ($(stat -f -c %T "$memory"))"
header
for size in 64 1024 4032; do
  case $size in
    1024) shown="1 KiB" ;;
    4032) shown="4,032 B" ;;
    *) shown="$size B" ;;
  esac
  row "\`diskshell -w -c 'put f host'\`, $shown" "\`mcopy -i img.fat host ::f\`" yes \
    "${fresh_a[@]}" "${fresh_b[@]}" -- \
    "$diskshell" -w -c "put f host$size" --vs "$mtools" -i img.fat "host$size" ::f
done
row "\`diskshell -c ls\`" "\`mdir -i img.fat ::\`" yes "${full_a[@]}" "${full_b[@]}" -- \
  "$diskshell" -c ls --vs "$mdir" -i img.fat ::
row "\`diskshell -c 'get f out'\`, 4,032 B" "\`mcopy -i img.fat ::f out\`" yes \
  "${full_a[@]}" -A out "${full_b[@]}" -B out -- \
  "$diskshell" -c 'get f out' --vs "$mtools" -i img.fat ::f out
row "\`diskshell -w -c 'delete f'\`, 4,032 B" "\`mdel -i img.fat ::f\`" yes \
  "${full_a[@]}" "${full_b[@]}" -- \
  "$diskshell" -w -c 'delete f' --vs "$mdel" -i img.fat ::f
row "\`diskshell -c 'cat f'\`, 4,032 B" "\`mtype -i img.fat ::f\`" yes \
  "${full_a[@]}" "${full_b[@]}" -- \
  "$diskshell" -c 'cat f' --vs "$mtype" -i img.fat ::f
row "\`catalog x\`" "\`mdir -i img.fat ::\`" no "${full_a[@]}" "${full_b[@]}" -- \
  "$catalog" x --vs "$mdir" -i img.fat ::
row "\`diskcheck -n\`" "\`fsck.fat -n img.fat\`" no "${full_a[@]}" "${full_b[@]}" -- \
  "$diskcheck" -n --vs "$fsck_fat" -n img.fat

# mkdisk makes a new image where there was none, as mformat -C does.
for folder in "$memory" "$disk"; do
  cd "$folder"
  echo
  echo "mkdisk against mformat in $folder ($(stat -f -c %T "$folder"))"
  header
  row "\`mkdisk\`" "\`mformat -C -i img.fat -T 128 -h 1 -s 128 ::\`" no \
    -A virtualDisk.dat -B img.fat -- \
    "$mkdisk" --vs "$mformat" -C -i img.fat "${fat_geometry[@]}" ::
done
