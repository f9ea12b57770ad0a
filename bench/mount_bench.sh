#!/usr/bin/env bash
# vdiskmount against its peer, the ext2 FUSE driver (Debian's fuse2fs) on a
# 64 KiB ext2 image with the same settings: direct I/O, the kernel's
# timeouts for names and attributes 0, default_permissions (vdiskmount
# sets these itself, but for the root folder's attributes and a file's,
# which it keeps under two ticks of the kernel's clock). Both images lie in
# /dev/shm and both are mounted at once; each operation runs on the one and
# then on the other, round after round, the first of the two changing each
# round, so that a change of the machine's speed falls on both alike.
# Prints each operation's median rate on each mount and the median of the
# rounds' ratios, vdiskmount's rate to the peer's.
#
#   bench/mount_bench.sh BUILD_DIR [SCALE]
#
# SCALE multiplies the operations of a round (default 1); ROUNDS is the
# number of rounds (default 101; fio's runs, which are longer, at most 31).
# VDISK_OPTIONS adds options to vdiskmount's -o (attr_timeout=0, say). The
# tests run it as a smoke run (SCALE 0.01, ROUNDS 1), whose figures mean
# nothing. It needs root, /dev/fuse and fusermount3, and mounts in a mount
# namespace of its own; it skips (status 77) without them. Without fuse2fs
# and mke2fs it times vdiskmount alone, and without fio it leaves fio's row
# out. It measures and never judges: its status is 0 when every run worked.
set -euo pipefail

build=$(cd "${1:?usage: mount_bench.sh BUILD_DIR [SCALE]}" && pwd)
scale=${2:-1}
rounds=${ROUNDS:-101}
fio_rounds=$((rounds < 31 ? rounds : 31))
ops=$build/bench/mount_ops
vdiskmount=$build/mount/vdiskmount
mkdisk=$build/mkdisk/mkdisk
peer_options=direct_io,attr_timeout=0,entry_timeout=0,negative_timeout=0,default_permissions

skip() {
  echo "mount_bench: $*; skipped"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "not root"
[[ -c /dev/fuse ]] || skip "no /dev/fuse"
command -v fusermount3 >/dev/null || skip "no fusermount3 (Debian: fuse3)"
[[ -x $vdiskmount && -x $ops ]] || skip "vdiskmount or mount_ops is not built"
if [[ ${VDISK_MOUNT_BENCH_INSIDE:-} != 1 ]]; then
  exec env VDISK_MOUNT_BENCH_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi

# Both images in a memory-backed folder, as bench/startup.sh keeps its
# own: the journal of the disk's file system, which other programs keep
# busy, would otherwise time the machine's disk rather than the drivers.
if [[ -d /dev/shm && -w /dev/shm ]]; then
  work=$(mktemp -d /dev/shm/vdisk-mount-bench.XXXXXX)
else
  work=$(mktemp -d)
fi
mounts=("$work/vdisk")
mkdir "$work/vdisk" "$work/peer"
unmount_all() {
  local folder
  for folder in "$work/vdisk" "$work/peer"; do
    if mountpoint -q "$folder"; then
      fusermount3 -u "$folder" 2>/dev/null || umount -l "$folder" 2>/dev/null || true
    fi
  done
}
trap 'unmount_all; rm -rf "$work"' EXIT

(cd "$work" && "$mkdisk")
"$vdiskmount" ${VDISK_OPTIONS:+-o "$VDISK_OPTIONS"} "$work/virtualDisk.dat" "$work/vdisk"
mountpoint -q "$work/vdisk" || { echo "mount_bench: vdiskmount mounted nothing" >&2; exit 1; }
# 64 blocks of 1 KiB, 32 inodes, none reserved: room for the ten files
# and the 4,032 bytes of the largest file of the other mount.
if command -v fuse2fs >/dev/null && command -v mke2fs >/dev/null; then
  mke2fs -q -F -t ext2 -b 1024 -N 32 -m 0 "$work/ext2.img" 64 >/dev/null 2>&1
  fuse2fs "$work/ext2.img" "$work/peer" -o "$peer_options"
  mountpoint -q "$work/peer" || { echo "mount_bench: fuse2fs mounted nothing" >&2; exit 1; }
  rmdir "$work/peer/lost+found"  # so that ls -l lists the same ten files on both
  mounts+=("$work/peer")
else
  echo "mount_bench: no fuse2fs or mke2fs (Debian: fuse2fs, e2fsprogs): vdiskmount alone"
fi

# COUNT at a SCALE of 1 made SCALE's, at least 1.
scaled() { awk -v n="$1" -v s="$scale" 'BEGIN { c = int(n * s); print (c < 1 ? 1 : c) }'; }

median() {
  sort -g | awk '{ v[NR] = $1 }
    END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# The write IOPS of N of fio's random 64-byte writes of a 2,048-byte file.
fio_rate() {
  fio --name=bench --filename="$1/fio" --size=2048 --bs=64 --rw=randwrite --ioengine=psync \
    --io_size=$(($2 * 64)) --output-format=json |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["jobs"][0]["write"]["iops"])'
}

# fio's rounds of N writes, the mounts in turn, printed as mount_ops
# prints its rounds: each mount's median rate and the median ratio.
fio_rounds() {
  local n=$1 round i first
  local -a rates=("" "") ratios=() got
  for ((round = 0; round < fio_rounds; ++round)); do
    for ((i = 0; i < ${#mounts[@]}; ++i)); do
      first=$(((i + round) % ${#mounts[@]}))
      got[first]=$(fio_rate "${mounts[first]}" "$n")
      rates[first]+="${got[first]} "
    done
    if [[ ${#mounts[@]} -eq 2 ]]; then
      ratios+=("$(awk -v a="${got[0]}" -v b="${got[1]}" 'BEGIN { print (b > 0 ? a / b : 0) }')")
    fi
  done
  local line
  line=$(tr ' ' '\n' <<<"${rates[0]}" | grep . | median)
  if [[ ${#mounts[@]} -eq 2 ]]; then
    line+=" $(tr ' ' '\n' <<<"${rates[1]}" | grep . | median)"
    line+=" $(printf '%s\n' "${ratios[@]}" | median)"
  fi
  echo "$line"
}

# The files of the operations on each mount: f0 .. f8, empty, and big,
# 4,032 bytes.
folder=""
for folder in "${mounts[@]}"; do
  for i in 0 1 2 3 4 5 6 7 8; do
    : >"$folder/f$i"
  done
  : >"$folder/big"
  "$ops" overwrite 1 1 "$folder" >/dev/null
done

echo "mount_bench: $rounds rounds, the mounts in turn; $(nproc) CPUs, Linux $(uname -r)"
if [[ ${#mounts[@]} -eq 2 ]]; then
  echo "vdiskmount -o ${VDISK_OPTIONS:-(nothing more)}; fuse2fs -o $peer_options"
  printf '%-28s %11s %11s %7s\n' "operation, per second" vdiskmount fuse2fs ratio
else
  echo "vdiskmount -o ${VDISK_OPTIONS:-(nothing more)}"
  printf '%-28s %11s\n' "operation, per second" vdiskmount
fi
# OPERATION:LABEL:COUNT of a round at a SCALE of 1.
for row in "stat:stat:500" "list:ls -l of ten files:10" "read:read of 4,032 bytes:100" \
  "overwrite:overwrite of 4,032 bytes:100" "create:create and write:100" \
  "fio:fio random 64-byte writes:2000"; do
  IFS=: read -r operation label count <<<"$row"
  if [[ $operation == create ]]; then
    # Room for a new file, and for fio's 2,048 bytes.
    for folder in "${mounts[@]}"; do
      rm "$folder/big" "$folder/f8"
    done
  fi
  if [[ $operation == fio ]]; then
    if ! command -v fio >/dev/null; then
      echo "mount_bench: no fio (Debian: fio): its row is left out"
      continue
    fi
    # fio counts its rate in whole milliseconds: a run of some length.
    read -r -a got <<<"$(fio_rounds "$(($(scaled "$count") < 200 ? 200 : $(scaled "$count")))")"
  else
    read -r -a got <<<"$("$ops" "$operation" "$(scaled "$count")" "$rounds" "${mounts[@]}")"
  fi
  if [[ ${#mounts[@]} -eq 2 ]]; then
    printf '%-28s %11.0f %11.0f %6.2fx\n' "$label" "${got[0]}" "${got[1]}" "${got[2]}"
  else
    printf '%-28s %11.0f\n' "$label" "${got[0]}"
  fi
done
