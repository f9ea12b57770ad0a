#!/usr/bin/env bash
# The mounted image, used by ordinary programs. Each case runs as root in a
# mount namespace of its own (unshare -m), checks with mountpoint -q that
# the mount is there before anything writes to the folder, and unmounts
# whatever happens. A machine without FUSE (no /dev/fuse, no fusermount3,
# not root) skips every case with status 77.
#
# Usage: mount_test.sh CASE BUILD_DIR
#   CASE: programs, fio, planted_fault, concurrent, kill, errors, damaged,
#         mount_type, read_only, removed_open, open_flag, unwritable, times,
#         attributes, reads, tar, editors, copies, modes, mount_point
set -euo pipefail

case_name=$1
build=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
mkdisk=$build/mkdisk/mkdisk
diskshell=$build/diskshell/diskshell
diskcheck=$build/diskcheck/diskcheck
vdiskmount=$build/mount/vdiskmount

skip() {
  echo "mount_test: $*; skipped"
  exit 77
}
fail() {
  echo "mount_test: $case_name: $*" >&2
  exit 1
}

[[ $(id -u) -eq 0 ]] || skip "not root"
[[ -c /dev/fuse ]] || skip "no /dev/fuse"
command -v fusermount3 >/dev/null || skip "no fusermount3 (Debian: fuse3)"
[[ -x $vdiskmount ]] || skip "vdiskmount is not built"

# Runs this script's case inside a mount namespace of its own.
if [[ ${VDISK_MOUNT_TEST_INSIDE:-} != 1 ]]; then
  exec env VDISK_MOUNT_TEST_INSIDE=1 unshare -m --propagation private "$0" "$@"
fi

work=$(mktemp -d)
mnt=$work/mnt
mkdir "$mnt"
unmount() {
  if mountpoint -q "$mnt"; then
    fusermount3 -u "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
}
trap 'unmount; rm -rf "$work"' EXIT
cd "$work"

# Mounts IMAGE (default virtualDisk.dat) with OPTIONS and checks that it is
# mounted before the case goes on.
mount_image() {
  local image=${1:-virtualDisk.dat}
  shift || true
  "$vdiskmount" "$@" "$image" "$mnt" || fail "vdiskmount $* $image failed"
  mountpoint -q "$mnt" || fail "$mnt is no mount point after vdiskmount"
}

# The diskcheck verdict of the image: its status and lines.
clean() {
  local out
  out=$("$diskcheck" -n -C "$work") || fail "diskcheck finds problems:"$'\n'"$out"
}

host_bytes() {  # COUNT: printable bytes that differ from block to block
  python3 -c "import sys; n=int(sys.argv[1]); sys.stdout.write(''.join(chr(97 + (i * 7 + i // 64) % 26) for i in range(n)))" "$1"
}

# A file of the disk as diskshell gives it: its whole blocks.
cat_via_shell() { "$diskshell" -c "cat $1"; }

# ------------------------------------------------------------------ cases

case_programs() {
  "$mkdisk"
  host_bytes 1000 >host.txt
  printf 'hello\n' >small.txt
  mount_image
  # cp in: the same image as diskshell's put of the same bytes.
  cp host.txt "$mnt/notes"
  unmount
  cp virtualDisk.dat via_mount.dat
  "$mkdisk" -f 2>/dev/null
  "$diskshell" -w -c 'put notes host.txt' >/dev/null
  cmp via_mount.dat virtualDisk.dat || fail "cp into the mount wrote another image than put"
  mount_image
  # Reading: cat, cp out, cmp, stat and ls -l against diskshell's view.
  cmp <(cat "$mnt/notes") <(cat_via_shell notes) || fail "cat through the mount differs from diskshell's cat"
  cp "$mnt/notes" out.bin
  cmp -n 1000 out.bin host.txt || fail "cp out of the mount differs from the host file"
  [[ $(stat -c '%s %a %F' "$mnt/notes") == "1024 644 regular file" ]] ||
    fail "stat: $(stat -c '%s %a %F' "$mnt/notes")"
  [[ $(stat -c %s "$mnt/notes") == $("$diskshell" -c 'size 308' | sed 's/=> //') ]] ||
    fail "the size differs from diskshell's"
  [[ $(stat -c %u "$mnt/notes") == $(id -u) ]] || fail "not owned by the mounting user"
  # echo >, echo >>, mv, rm, truncate.
  echo hello >"$mnt/todo"
  [[ $(head -c 6 "$mnt/todo") == hello ]] || fail "echo > wrote $(od -c "$mnt/todo" | head -1)"
  echo more >>"$mnt/todo"
  [[ $(stat -c %s "$mnt/todo") == 128 ]] || fail "echo >> gave the size $(stat -c %s "$mnt/todo")"
  [[ $(tail -c +65 "$mnt/todo" | head -c 5) == more ]] || fail "echo >> did not append at the end"
  mv "$mnt/todo" "$mnt/done"
  [[ $(ls "$mnt") == $'done\nnotes' || $(ls "$mnt") == $'notes\ndone' ]] || fail "ls after mv: $(ls "$mnt")"
  [[ $(ls -U "$mnt" | tr '\n' ' ') == "notes done " ]] || fail "ls -U is not entry order: $(ls -U "$mnt")"
  truncate -s 100 "$mnt/notes"
  [[ $(stat -c %s "$mnt/notes") == 128 ]] || fail "truncate to 100 kept $(stat -c %s "$mnt/notes") bytes"
  cmp -n 100 "$mnt/notes" host.txt || fail "truncate changed the bytes it kept"
  [[ $(tail -c 28 "$mnt/notes" | tr -d '\0') == "" ]] || fail "the bytes past the cut are not zero"
  truncate -s 256 "$mnt/notes"
  [[ $(stat -c %s "$mnt/notes") == 256 ]] || fail "truncate to 256 gave $(stat -c %s "$mnt/notes")"
  : >"$mnt/notes"
  [[ $(stat -c %s "$mnt/notes") == 0 ]] || fail "O_TRUNC left $(stat -c %s "$mnt/notes") bytes"
  rm "$mnt/done"
  [[ $(ls "$mnt") == notes ]] || fail "ls after rm: $(ls "$mnt")"
  # df: blocks a slot can record, of 64 bytes; python's os functions.
  df -B 64 "$mnt" | tail -1 | awk '{ exit !($2 == 63) }' || fail "df: $(df -B 64 "$mnt" | tail -1)"
  python3 - "$mnt" <<'EOF' || fail "python's os functions"
import os, sys
root = sys.argv[1]
path = os.path.join(root, "py")
fd = os.open(path, os.O_CREAT | os.O_WRONLY)
assert os.write(fd, b"x" * 70) == 70
os.close(fd)
assert os.stat(path).st_size == 128
fd = os.open(path, os.O_RDWR)
os.lseek(fd, 3, os.SEEK_SET)
os.write(fd, b"ABC")
os.lseek(fd, 0, os.SEEK_SET)
assert os.read(fd, 8) == b"xxxABCxx"
os.close(fd)
os.rename(path, os.path.join(root, "py2"))
assert sorted(os.listdir(root)) == ["notes", "py2"]
st = os.statvfs(root)
assert st.f_namemax == 12 and st.f_files == 10 and st.f_ffree == 8, st
os.truncate(os.path.join(root, "py2"), 0)
os.unlink(os.path.join(root, "py2"))
assert os.listdir(root) == ["notes"]
EOF
  unmount
  clean
  # diskshell sees what the mount left, and the mount sees diskshell's change.
  [[ $("$diskshell" -c ls | sed -n 2p) == "1) notes" ]] || fail "diskshell lists $("$diskshell" -c ls)"
  mount_image
  "$diskshell" -w -c 'put later small.txt' >/dev/null
  [[ $(ls "$mnt" | tr '\n' ' ') == "later notes " ]] || fail "the mount does not see diskshell's file"
  cmp -n 6 "$mnt/later" small.txt || fail "the mount reads another later than diskshell put"
}

case_fio() {
  command -v fio >/dev/null || skip "no fio"
  "$mkdisk"
  mount_image
  # Random writes of 64 bytes, each block read back and checked while the
  # writing goes on (verify_backlog) and all of them at the end, three loops.
  fio --name=vdisk --filename="$mnt/fio" --size=2048 --bs=64 --rw=randwrite --ioengine=psync \
    --verify=crc32c --verify_fatal=1 --verify_backlog=8 --do_verify=1 --loops=3 \
    --output="$work/fio.log" || { cat "$work/fio.log"; fail "fio's verify failed"; }
  unmount
  clean
}

# A build whose reads flip a byte: fio's verify must catch it, or the fio
# case could not fail.
case_planted_fault() {
  command -v fio >/dev/null || skip "no fio"
  vdiskmount=$build/tests/mount/vdiskmount_flipping
  [[ -x $vdiskmount ]] || fail "no flipping build of vdiskmount"
  "$mkdisk"
  mount_image
  if fio --name=vdisk --filename="$mnt/fio" --size=2048 --bs=64 --rw=randwrite --ioengine=psync \
      --verify=crc32c --verify_fatal=1 --verify_backlog=8 --do_verify=1 --loops=3 \
      --output="$work/fio.log" 2>/dev/null; then
    fail "fio's verify passed though every read flips a byte"
  fi
}

# A writer through the mount and one through diskshell at once, bounded
# rounds: every round of each lands, and the image stays clean.
case_concurrent() {
  "$mkdisk"
  mount_image
  local rounds=40
  (
    for ((i = 0; i < rounds; ++i)); do
      printf 'mount %03d\n' "$i" >"$mnt/bymount"
    done
  ) &
  local writer=$!
  for ((i = 0; i < rounds; ++i)); do
    printf 'shell %03d\n' "$i" >shell.txt
    "$diskshell" -w -c 'put byshell shell.txt' >/dev/null || fail "diskshell's put failed"
  done
  wait "$writer" || fail "the mount's writer failed"
  [[ $(head -c 9 "$mnt/bymount") == "mount 039" ]] || fail "the mount's last write was lost"
  [[ $(head -c 9 "$mnt/byshell") == "shell 039" ]] || fail "diskshell's last write was lost"
  unmount
  clean
}

# kill -9 of the daemon in the middle of writes, a few times: the mount is
# gone each time, and diskcheck -p leaves a clean image in which the file
# that was not being written is intact.
case_kill() {
  "$mkdisk"
  host_bytes 1500 >keep.txt
  "$diskshell" -w -c 'put keep keep.txt' >/dev/null
  cp virtualDisk.dat before.dat
  local kept
  kept=$(cat_via_shell keep | od -An -tx1 | tr -d ' \n')
  for round in 1 2 3 4 5; do
    "$vdiskmount" -f virtualDisk.dat "$mnt" &
    local daemon=$!
    # Up to 20 s each way: on a busy machine the mount, and the unmount by
    # fusermount3 once the daemon is gone, can take seconds.
    for ((tries = 0; tries < 400; ++tries)); do
      mountpoint -q "$mnt" && break
      sleep 0.05
    done
    mountpoint -q "$mnt" || fail "round $round: not mounted"
    (while :; do host_bytes 3000 >"$mnt/busy" 2>/dev/null || break; done) &
    local writer=$!
    sleep "0.$((round * 7))"
    kill -9 "$daemon"
    wait "$daemon" 2>/dev/null || true
    kill "$writer" 2>/dev/null || true
    wait "$writer" 2>/dev/null || true
    for ((tries = 0; tries < 400; ++tries)); do
      mountpoint -q "$mnt" || break
      sleep 0.05
    done
    mountpoint -q "$mnt" && fail "round $round: the mount stayed after the daemon was killed"
    "$diskcheck" -p >/dev/null || true
    "$diskcheck" -n >/dev/null || fail "round $round: diskcheck -p left problems: $("$diskcheck" -n)"
    [[ $(cat_via_shell keep | od -An -tx1 | tr -d ' \n') == "$kept" ]] ||
      fail "round $round: the file that was not written changed"
  done
}

# The format's limits as the errors of the file system.
case_errors() {
  "$mkdisk"
  mount_image
  # expect ERRNO-NAME COMMAND...: the command fails with that error.
  expect() {
    local name=$1
    shift
    local out
    if out=$(python3 - "$name" "$@" 2>&1 <<'EOF'
import errno, os, sys
want, what, args = sys.argv[1], sys.argv[2], sys.argv[3:]
calls = {
    "create": lambda p: os.close(os.open(p, os.O_CREAT | os.O_WRONLY)),
    "mkdir": lambda p: os.mkdir(p),
    "symlink": lambda p, q: os.symlink(p, q),
    "link": lambda p, q: os.link(p, q),
    "chmod": lambda p: os.chmod(p, 0o755),
    "chown": lambda p: os.chown(p, 1, 1),
    "write": lambda p, n: os.write(os.open(p, os.O_WRONLY | os.O_APPEND), b"y" * int(n)),
    "pwrite": lambda p, n: os.pwrite(os.open(p, os.O_WRONLY), b"y", int(n)),
    "truncate": lambda p, n: os.truncate(p, int(n)),
    "ftruncate": lambda p, n: os.ftruncate(os.open(p, os.O_WRONLY), int(n)),
    "rmdir": lambda p: os.rmdir(p),
}
try:
    calls[what](*args)
except OSError as error:
    sys.exit(0 if error.errno == getattr(errno, want) else f"{what}: {errno.errorcode[error.errno]}, not {want}")
sys.exit(f"{what} succeeded, not {want}")
EOF
    ); then
      return 0
    fi
    fail "$out"
  }
  expect ENAMETOOLONG create "$mnt/thirteen_byte"
  for i in 1 2 3 4 5 6 7 8 9 10; do
    : >"$mnt/f$i" || fail "file $i of 10 could not be made"
  done
  expect ENOSPC create "$mnt/eleventh"
  expect EPERM mkdir "$mnt/folder"
  expect EPERM symlink f1 "$mnt/l"
  expect EPERM link "$mnt/f1" "$mnt/f11"
  expect EPERM chmod "$mnt/f1"
  expect EPERM chown "$mnt/f1"
  expect ENOTDIR rmdir "$mnt/f1"
  # 63 blocks can hold file data: a write past them stores what fits.
  rm "$mnt"/f*
  host_bytes 5000 >big.txt
  local copied
  copied=$(python3 -c "import os,sys; fd=os.open(sys.argv[1], os.O_CREAT|os.O_WRONLY); print(os.write(fd, open(sys.argv[2],'rb').read())); os.close(fd)" "$mnt/big" big.txt)
  [[ $copied == 4032 ]] || fail "a write of 5000 bytes stored $copied"
  # The file holds 4032 bytes, the most a file can: appending fails with
  # EFBIG, as a write past the largest file does.
  expect EFBIG write "$mnt/big" 64
  [[ $(stat -f -c '%b %f %c %d %l' "$mnt") == "63 0 10 9 12" ]] ||
    fail "statfs: $(stat -f -c '%b %f %c %d %l' "$mnt")"
  # A write or a truncate that fails changes nothing: one past the largest
  # file fails with EFBIG, one past the room left with ENOSPC. big keeps
  # 47 blocks, small takes one, and 15 are left.
  truncate -s 3000 "$mnt/big"
  printf 'small\n' >"$mnt/small"
  cp virtualDisk.dat before.dat
  expect EFBIG pwrite "$mnt/small" 5000
  expect EFBIG truncate "$mnt/small" 9000
  expect EFBIG ftruncate "$mnt/small" 4033
  expect ENOSPC truncate "$mnt/small" 2000
  expect ENOSPC ftruncate "$mnt/small" 1025
  expect ENOSPC pwrite "$mnt/small" 1984
  cmp before.dat virtualDisk.dat || fail "a failed write or truncate changed the image"
  # Room for exactly 15 more blocks, and a file of the largest size.
  truncate -s 1024 "$mnt/small"
  [[ $(stat -c %s "$mnt/small") == 1024 ]] || fail "small grew to $(stat -c %s "$mnt/small")"
  rm "$mnt/small"
  truncate -s 4032 "$mnt/big"
  [[ $(stat -c %s "$mnt/big") == 4032 ]] || fail "big grew to $(stat -c %s "$mnt/big")"
  [[ $(stat -f -c '%b %f %c %d %l' "$mnt") == "63 0 10 9 12" ]] ||
    fail "statfs: $(stat -f -c '%b %f %c %d %l' "$mnt")"
  unmount
  clean
}

# A damaged image mounts and shows what it can; a name with a '/', and one
# that is '..', are shown escaped as unpack writes them and stay usable;
# diskcheck says afterwards what it said before.
case_damaged() {
  "$mkdisk"
  "$diskshell" -w -c 'create x' -c 'create good' -c 'open good' -c 'write 326 0 fine' \
    -c 'create dots' >/dev/null
  # Entry 0's name becomes a/b, entry 2's .., and block 60 is marked
  # allocated with no file.
  printf 'a/b' | dd of=virtualDisk.dat bs=1 seek=128 conv=notrunc status=none
  printf '..\0\0' | dd of=virtualDisk.dat bs=1 seek=164 conv=notrunc status=none
  "$diskshell" -w -c 'setb 60' >/dev/null
  local before
  before=$("$diskcheck" -n || true)
  mount_image
  [[ $(ls -U "$mnt" | tr '\n' ' ') == 'a\x2fb good \x2e\x2e ' ]] || fail "ls shows $(ls -U "$mnt")"
  [[ -f "$mnt/\\x2e\\x2e" ]] || fail "the file named .. is no file under its escaped name"
  [[ $(head -c 4 "$mnt/good") == fine ]] || fail "the sound file reads $(head -c 4 "$mnt/good")"
  cat "$mnt/a\\x2fb" >/dev/null || fail "the escaped name is not usable"
  mv "$mnt/a\\x2fb" "$mnt/ab"
  [[ $(ls -U "$mnt" | tr '\n' ' ') == 'ab good \x2e\x2e ' ]] || fail "after mv: $(ls -U "$mnt")"
  mv "$mnt/ab" "$mnt/a\\x2fb"
  unmount
  [[ $("$diskcheck" -n || true) == "$before" ]] || fail "diskcheck says more than before the mount"
}

# mount -t fuse.vdiskmount, as mount.fuse3 passes the options after the
# operands; and an image that cannot be used is refused before mounting.
case_mount_type() {
  command -v mount.fuse3 >/dev/null || skip "no mount.fuse3"
  "$mkdisk"
  "$diskshell" -w -c 'create notes' >/dev/null
  # mount.fuse3 runs the program of the type from the system's folders: in
  # this namespace, /usr/local/bin is a folder of this case's own.
  mkdir "$work/bin"
  ln -s "$vdiskmount" "$work/bin/vdiskmount"
  mount --bind "$work/bin" /usr/local/bin
  mount -t fuse.vdiskmount "$work/virtualDisk.dat" "$mnt" || fail "mount -t fuse.vdiskmount failed"
  mountpoint -q "$mnt" || fail "mount -t left no mount"
  [[ $(ls "$mnt") == notes ]] || fail "ls shows $(ls "$mnt")"
  unmount
  head -c 1000 /dev/zero >short.dat
  local out
  if out=$("$vdiskmount" short.dat "$mnt" 2>&1); then
    fail "a short image was mounted"
  fi
  [[ $out == "vdiskmount: short.dat: shorter than 65536 bytes" ]] || fail "refused with: $out"
  mountpoint -q "$mnt" && fail "a refused image left a mount"
  return 0
}

case_read_only() {
  "$mkdisk"
  "$diskshell" -w -c 'create notes' >/dev/null
  cp virtualDisk.dat before.dat
  mount_image virtualDisk.dat -o ro
  [[ $(ls "$mnt") == notes ]] || fail "ls shows $(ls "$mnt")"
  if echo x >"$mnt/notes" 2>/dev/null; then
    fail "a read-only mount took a write"
  fi
  unmount
  cmp before.dat virtualDisk.dat || fail "the read-only mount changed the image"
}

# A file removed while it is open stays usable through its handles until
# the last close, as POSIX has it: the habit of temporary files. Its
# blocks are free at once; a file made in its entry meanwhile is another
# file, and closing the removed one leaves it alone.
case_removed_open() {
  "$mkdisk"
  mount_image
  exec 3>"$mnt/tmp"
  rm "$mnt/tmp"
  echo data >&3 || fail "a write to the removed file failed"
  exec 3>&-
  mountpoint -q "$mnt" && ls "$mnt" >/dev/null || fail "the mount died on a write to a removed file"
  [[ $(ls "$mnt") == "" ]] || fail "the removed file is listed: $(ls "$mnt")"
  exec 3>"$mnt/a"
  rm "$mnt/a"
  exec 4>"$mnt/b"
  exec 3>&-
  echo x >&4 || fail "closing the removed a broke b, which now has its entry"
  exec 4>&-
  cmp -n 2 "$mnt/b" <(echo x) || fail "b holds $(od -c "$mnt/b" | head -1)"
  rm "$mnt/b"
  host_bytes 300 >old.txt
  host_bytes 200 | tr a-z A-Z >new.txt
  python3 - "$mnt" old.txt new.txt <<'EOF2' || fail "the removed file through its handles"
import errno, os, sys
root, old, new = sys.argv[1], open(sys.argv[2], "rb").read(), open(sys.argv[3], "rb").read()
path = os.path.join(root, "temp")
fd = os.open(path, os.O_CREAT | os.O_RDWR)
assert os.write(fd, old) == 300
other = os.open(path, os.O_RDONLY)
os.unlink(path)
assert os.listdir(root) == [], os.listdir(root)
# Its five blocks are free at once.
assert os.statvfs(root).f_bfree == 63, os.statvfs(root)
# Both handles see the file: its bytes, whole blocks, and each other's writes.
assert os.pread(other, 400, 0) == old + bytes(20)
assert os.write(fd, b"more") == 4
assert os.pread(other, 8, 298) == old[298:] + b"more" + bytes(2)
st = os.fstat(fd)
assert (st.st_size, st.st_nlink) == (320, 0), st
# A file made meanwhile takes the entry and keeps its own bytes.
with open(path, "wb") as f:
    f.write(new)
assert os.pwrite(fd, b"X" * 10, 0) == 10
assert open(path, "rb").read(200) == new
assert os.pread(fd, 12, 0) == b"X" * 10 + old[10:12]
# The largest file and a cut, as on the image.
try:
    os.pwrite(fd, b"y", 4032)
    sys.exit("a write at 4032 of the removed file succeeded")
except OSError as error:
    assert error.errno == errno.EFBIG, error
try:
    os.ftruncate(fd, 4033)
    sys.exit("a truncate past 4032 of the removed file succeeded")
except OSError as error:
    assert error.errno == errno.EFBIG, error
assert os.pwrite(fd, b"end", 4029) == 3
assert os.fstat(fd).st_size == 4032
os.ftruncate(fd, 100)
assert os.fstat(fd).st_size == 128
assert os.pread(other, 200, 0) == b"X" * 10 + old[10:100] + bytes(28)
os.close(fd)
assert os.pread(other, 4, 0) == b"XXXX"
os.close(other)
assert os.listdir(root) == ["temp"] and open(path, "rb").read(200) == new
assert os.statvfs(root).f_bfree == 59, os.statvfs(root)
EOF2
  # A rename over an open file removes that file; its handle keeps it.
  printf 'first\n' >"$mnt/kept"
  printf 'second\n' >"$mnt/incoming"
  exec 3<"$mnt/kept"
  mv "$mnt/incoming" "$mnt/kept"
  [[ $(head -c 6 <&3) == first ]] || fail "the handle of the replaced file lost its bytes"
  exec 3<&-
  [[ $(head -c 7 "$mnt/kept") == second ]] || fail "the rename did not replace kept"
  # A renamed open file keeps its handles.
  exec 3>"$mnt/moving"
  mv "$mnt/moving" "$mnt/moved"
  echo z >&3 || fail "a write to an open file renamed through the mount failed"
  exec 3>&-
  [[ $(head -c 1 "$mnt/moved") == z ]] || fail "the write did not reach the renamed file"
  rm "$mnt/moved"
  unmount
  clean
  [[ $("$diskshell" -c ls | sed -n '2,3p' | tr '\n' ' ') == "1) temp 2) kept " ]] ||
    fail "the image lists $("$diskshell" -c ls)"
  # A file another program removes is gone for the mount's handles, even
  # once another file has taken its entry.
  mount_image
  python3 - "$mnt" "$diskshell" <<'EOF2' || fail "a handle of a file another program removed"
import errno, os, subprocess, sys
root, diskshell = sys.argv[1], sys.argv[2]
fd = os.open(os.path.join(root, "gone"), os.O_CREAT | os.O_RDWR)
assert os.write(fd, b"kept") == 4
subprocess.run([diskshell, "-w", "-c", "delete gone", "-c", "create other"], check=True,
               stdout=subprocess.DEVNULL)
for name, call in (("write", lambda: os.write(fd, b"lost")), ("read", lambda: os.pread(fd, 4, 0))):
    try:
        call()
        sys.exit("a request on the handle of a removed file succeeded")
    except OSError as error:
        assert error.errno == errno.ESTALE, (name, error)
os.close(fd)
assert os.stat(os.path.join(root, "other")).st_size == 0
EOF2
}

# The open flag is the library's users': the mount keeps its handles to
# itself, never reads or writes the flag, and a read changes no byte.
case_open_flag() {
  "$mkdisk"
  "$diskshell" -w -c 'create notes' -c 'open notes' -c 'write 308 0 before' >/dev/null
  mount_image
  cat "$mnt/notes" >/dev/null
  "$diskshell" -w -c 'write 308 0 after' >/dev/null ||
    fail "diskshell's write was refused after a cat through the mount"
  exec 3>>"$mnt/notes"
  "$diskshell" -w -c 'close 308' >/dev/null
  echo more >&3 || fail "the mount's write failed after diskshell's close"
  exec 3>&-
  echo again >>"$mnt/notes"
  if "$diskshell" -w -c 'write 308 0 x' >/dev/null 2>&1; then
    fail "the mount's open or close set the flag that diskshell had cleared"
  fi
  [[ $(head -c 5 "$mnt/notes") == after && $(tail -c +65 "$mnt/notes" | head -c 4) == more &&
    $(tail -c +129 "$mnt/notes" | head -c 5) == again ]] ||
    fail "notes reads $(od -c "$mnt/notes" | head -5)"
  unmount
  # Flags of a damaged image: 1, 7 and -1. Reads, and opens for writing
  # that write nothing, leave every byte as it was.
  "$mkdisk" -f 2>/dev/null
  "$diskshell" -w -c 'create a' -c 'create b' -c 'create c' -c 'open a' -c 'write 308 0 one' \
    -c 'open b' -c 'write 326 0 two' >/dev/null
  printf '7\0' | dd of=virtualDisk.dat bs=1 seek=162 conv=notrunc status=none
  printf -- '-1' | dd of=virtualDisk.dat bs=1 seek=180 conv=notrunc status=none
  cp virtualDisk.dat before.dat
  mount_image
  ls -l "$mnt" >/dev/null
  stat "$mnt"/* >/dev/null
  df "$mnt" >/dev/null
  for name in a b c; do
    cat "$mnt/$name" >/dev/null
    cp "$mnt/$name" "copy_$name"
    exec 3>>"$mnt/$name"
    exec 3>&-
    exec 3<>"$mnt/$name"
    head -c 1 <&3 >/dev/null
    exec 3<&-
  done
  unmount
  cmp before.dat virtualDisk.dat || fail "reads through the mount changed the image"
}

# An image the mounting user cannot write is refused for a read-write
# mount, before anything is mounted; read-only it mounts. Root writes any
# file, so the case drops the capability that lets it.
case_unwritable() {
  command -v setpriv >/dev/null || skip "no setpriv"
  "$mkdisk"
  "$diskshell" -w -c 'create notes' >/dev/null
  chmod 0444 virtualDisk.dat
  as_user() { setpriv --inh-caps=-dac_override --bounding-set=-dac_override "$@"; }
  as_user sh -c ': >>virtualDisk.dat' 2>/dev/null && skip "the image is writable without CAP_DAC_OVERRIDE"
  local out
  if out=$(as_user "$vdiskmount" virtualDisk.dat "$mnt" 2>&1); then
    fail "an image its user cannot write was mounted read-write"
  fi
  [[ $out == "vdiskmount: virtualDisk.dat: Permission denied" ]] || fail "refused with: $out"
  mountpoint -q "$mnt" && fail "a refused image left a mount"
  as_user "$vdiskmount" -o ro virtualDisk.dat "$mnt" || fail "the read-only mount was refused"
  mountpoint -q "$mnt" || fail "the read-only mount left no mount"
  [[ $(ls "$mnt") == notes ]] || fail "ls shows $(ls "$mnt")"
  cat "$mnt/notes" || fail "cat of the read-only mount failed"
}

# quiet COMMAND...: runs COMMAND, which must end with status 0 and print
# nothing on standard error.
quiet() {
  local status=0
  "$@" 2>"$work/stderr" || status=$?
  [[ $status -eq 0 ]] || fail "$* ended with status $status: $(cat "$work/stderr")"
  [[ ! -s $work/stderr ]] || fail "$* warned: $(cat "$work/stderr")"
}

# A path's times, in seconds and nanoseconds: modification, change, access.
times_of() { stat -c '%.9Y %.9Z %.9X' "$1"; }

# The daemon's times: the image file's at the mount; a file's modification
# and change times at each write or truncate of it; the folder's at each
# create, remove and rename; nothing at a read; what touch asks; and a
# remount starts from the image file's time again.
case_times() {
  "$mkdisk"
  host_bytes 300 >a.txt
  "$diskshell" -w -c 'put a a.txt' -c 'put b a.txt' >/dev/null
  touch -d '2001-02-03 04:05:06.5' virtualDisk.dat
  local image_time path
  image_time=$(stat -c '%.9Y' virtualDisk.dat)
  at_mount=("$image_time $image_time $image_time")
  mount_image
  for path in "$mnt" "$mnt/a" "$mnt/b"; do
    [[ $(times_of "$path") == "${at_mount[0]}" ]] ||
      fail "$path shows $(times_of "$path"), not the image's $image_time"
  done
  cat "$mnt/a" "$mnt/b" >/dev/null
  ls -l "$mnt" >/dev/null
  for path in "$mnt" "$mnt/a" "$mnt/b"; do
    [[ $(times_of "$path") == "${at_mount[0]}" ]] ||
      fail "a read changed the times of $path: $(times_of "$path")"
  done
  local before modify change access
  before=$(date +%s)
  echo new >"$mnt/a"
  read -r modify change access <<<"$(times_of "$mnt/a")"
  [[ ${modify%.*} -ge $before && $modify == "$change" && $access == "$image_time" ]] ||
    fail "a write gave a the times $modify $change $access"
  [[ $(times_of "$mnt/b") == "${at_mount[0]}" ]] || fail "a write to a changed b"
  [[ $(times_of "$mnt") == "${at_mount[0]}" ]] || fail "a write changed the folder"
  truncate -s 0 "$mnt/b"
  [[ $(stat -c '%Y' "$mnt/b") -ge $before ]] || fail "a truncate left b's time"
  local folder=$image_time step
  for step in "touch $mnt/c" "mv $mnt/c $mnt/d" "rm $mnt/d"; do
    $step
    [[ $(stat -c '%.9Y' "$mnt") != "$folder" && $(stat -c '%Y' "$mnt") -ge $before ]] ||
      fail "$step left the folder's time at $(stat -c '%.9Y' "$mnt")"
    folder=$(stat -c '%.9Y' "$mnt")
  done
  touch -d '2010-01-01 00:00:00' "$mnt/a"
  [[ $(stat -c '%Y' "$mnt/a") == $(date -d '2010-01-01 00:00:00' +%s) ]] ||
    fail "touch -d gave a $(stat -c '%Y' "$mnt/a")"
  touch -d '2011-01-01 00:00:00' "$mnt"
  [[ $(stat -c '%Y' "$mnt") == $(date -d '2011-01-01 00:00:00' +%s) ]] ||
    fail "touch -d gave the folder $(stat -c '%Y' "$mnt")"
  unmount
  image_time=$(stat -c '%.9Y' virtualDisk.dat)
  mount_image
  for path in "$mnt" "$mnt/a" "$mnt/b"; do
    [[ $(times_of "$path") == "$image_time $image_time $image_time" ]] ||
      fail "after a remount $path shows $(times_of "$path"), not the image's $image_time"
  done
}

# The attributes the kernel keeps: a call that names a file sees what the
# image holds even with a long attr_timeout, since each lookup of the name
# brings them anew; only fstat of a descriptor opened before takes the kept
# ones, and with attr_timeout=0 none are kept.
case_attributes() {
  "$mkdisk"
  printf 'ten bytes\n' >ten.txt
  host_bytes 100 >more.txt
  local timeout
  for timeout in 3600 0; do
    "$diskshell" -w -c 'put f ten.txt' >/dev/null
    mount_image virtualDisk.dat -o attr_timeout=$timeout
    python3 - "$mnt/f" "$diskshell" "$timeout" <<'PYTHON' || fail "attr_timeout=$timeout"
import os, subprocess, sys
path, diskshell, timeout = sys.argv[1], sys.argv[2], sys.argv[3]
fd = os.open(path, os.O_RDONLY)
assert os.fstat(fd).st_size == 64
subprocess.run([diskshell, "-w", "-c", "put f more.txt"], check=True, stdout=subprocess.DEVNULL)
kept = os.fstat(fd).st_size
assert kept == (64 if timeout == "3600" else 128), f"fstat gave {kept}"
assert os.stat(path).st_size == 128, "stat of the name gave another size than the image's"
assert os.fstat(fd).st_size == 128, "fstat after the lookup gave another size"
os.close(fd)
PYTHON
    unmount
  done
}

# Reads of a whole disk: stat, ls -l, cat, cp out and tar c of every file
# leave the image byte for byte as it was, and its modification time.
case_reads() {
  "$mkdisk"
  host_bytes 1500 >big.txt
  printf 'small\n' >small.txt
  "$diskshell" -w -c 'put big big.txt' -c 'put small small.txt' -c 'create empty' \
    -c 'put last small.txt' >/dev/null
  touch -d '2001-02-03 04:05:06' virtualDisk.dat
  cp -p virtualDisk.dat before.dat
  local image_time name
  image_time=$(stat -c '%.9Y' virtualDisk.dat)
  mount_image
  ls -l "$mnt" >/dev/null
  for name in big small empty last; do
    stat "$mnt/$name" >/dev/null
    cat "$mnt/$name" >/dev/null
    cp "$mnt/$name" "out_$name"
  done
  cmp -n 1500 out_big big.txt || fail "cat of big gave other bytes"
  quiet tar cf reads.tar -C "$mnt" .
  [[ $(tar tf reads.tar | sort | tr '\n' ' ') == "./ ./big ./empty ./last ./small " ]] ||
    fail "tar holds $(tar tf reads.tar)"
  df "$mnt" >/dev/null
  [[ $(stat -c '%.9Y' virtualDisk.dat) == "$image_time" ]] ||
    fail "the reads changed the image's time to $(stat -c '%.9Y' virtualDisk.dat)"
  cmp before.dat virtualDisk.dat || fail "the reads changed the image"
}

# tar c of the mount and tar x of it back into the mount: both without a
# warning (times that change only with the files), and the disk holds what
# was archived.
case_tar() {
  "$mkdisk"
  host_bytes 700 >one.txt
  printf 'two\n' >two.txt
  mount_image
  cp one.txt "$mnt/one"
  cp two.txt "$mnt/two"
  : >"$mnt/none"
  quiet tar cf m.tar -C "$mnt" .
  cat_via_shell one >one_before
  quiet tar xf m.tar -C "$mnt"
  quiet tar cf again.tar -C "$mnt" .
  unmount
  clean
  cmp one_before <(cat_via_shell one) || fail "tar x wrote other bytes into one"
  cmp -n 4 <(cat_via_shell two) two.txt || fail "tar x wrote other bytes into two"
  [[ $("$diskshell" -c ls | sed -n 's/^[0-9]*) //p' | sort | tr '\n' ' ') == "none one two " ]] ||
    fail "after tar x the disk lists $("$diskshell" -c ls)"
  mkdir x
  tar xf again.tar -C x
  cmp x/one <(cat_via_shell one) || fail "the second archive differs from the disk"
}

# Editors that write in place or through a new file and a rename: vim -es
# -n (no swap file) and sed -i, each seen through diskshell afterwards.
case_editors() {
  local vim
  vim=$(command -v vim || command -v vim.tiny || true)
  [[ -n $vim ]] || skip "no vim (Debian: vim-tiny)"
  "$mkdisk"
  printf 'banana\nalpha\n' >fruit.txt
  mount_image
  cp fruit.txt "$mnt/fruit"
  cp fruit.txt "$mnt/sedded"
  printf '%%s/a/b/\nwq\n' | quiet "$vim" -es -n -u NONE "$mnt/fruit"
  quiet sed -i 's/a/b/' "$mnt/sedded"
  [[ $(ls "$mnt" | tr '\n' ' ') == "fruit sedded " ]] || fail "the editors left $(ls "$mnt")"
  unmount
  clean
  [[ $(cat_via_shell fruit | tr -d '\0') == $'bbnana\nblpha' ]] ||
    fail "vim left fruit as $(cat_via_shell fruit | od -c | head -3)"
  [[ $(cat_via_shell sedded | tr -d '\0') == $'bbnana\nblpha' ]] ||
    fail "sed -i left sedded as $(cat_via_shell sedded | od -c | head -3)"
}

# Copies that keep modes, owners and times, into the mount and out of it:
# each ends with status 0 and no warning, with the bytes and the time of
# what it copied.
case_copies() {
  command -v rsync >/dev/null || skip "no rsync (Debian: rsync)"
  "$mkdisk"
  mkdir src out
  host_bytes 300 >src/cpp
  host_bytes 200 >src/cpa
  host_bytes 100 >src/rs
  host_bytes 150 >src/inst
  host_bytes 250 >src/py
  chmod 0644 src/*
  touch -d '2005-06-07 08:09:10' src/*
  mount_image
  quiet cp -p src/cpp "$mnt/cpp"
  quiet cp -a src/cpa "$mnt/cpa"
  quiet rsync -a src/rs "$mnt/"
  quiet install -m 644 src/inst "$mnt/inst"
  quiet python3 -c 'import shutil, sys; shutil.copy2(sys.argv[1], sys.argv[2])' src/py "$mnt/py"
  local name
  for name in cpp cpa rs py; do
    [[ $(stat -c %Y "$mnt/$name") == $(stat -c %Y "src/$name") ]] ||
      fail "$name kept the time $(stat -c %Y "$mnt/$name"), not $(stat -c %Y "src/$name")"
  done
  [[ $(ls "$mnt" | tr '\n' ' ') == "cpa cpp inst py rs " ]] || fail "the copies left $(ls "$mnt")"
  # Out again, keeping the mount's modes, owners and times.
  quiet cp -p "$mnt/cpp" out/cpp
  quiet cp -a "$mnt/cpa" out/cpa
  quiet rsync -a "$mnt/rs" "$mnt/inst" out/
  quiet python3 -c 'import shutil, sys; shutil.copy2(sys.argv[1], sys.argv[2])' "$mnt/py" out/py
  for name in cpp cpa rs inst py; do
    cmp -n "$(stat -c %s "src/$name")" "out/$name" "src/$name" || fail "$name came back other bytes"
    [[ $(stat -c '%Y %a %u' "out/$name") == $(stat -c '%Y %a %u' "$mnt/$name") ]] ||
      fail "$name came out as $(stat -c '%Y %a %u' "out/$name"), not $(stat -c '%Y %a %u' "$mnt/$name")"
  done
  unmount
  clean
  for name in cpp cpa rs inst py; do
    cmp -n "$(stat -c %s "src/$name")" <(cat_via_shell "$name") "src/$name" ||
      fail "diskshell reads another $name than was copied"
  done
}

# Modes and owners: asking for the ones shown succeeds and changes nothing,
# another is refused, and -o quiet accepts and ignores it; no extended
# attributes, and none can be set.
case_modes() {
  "$mkdisk"
  mount_image
  : >"$mnt/f"
  quiet chmod 644 "$mnt/f"
  quiet chmod 755 "$mnt"
  quiet chown "$(id -u):$(id -g)" "$mnt/f" "$mnt"
  if chmod 755 "$mnt/f" 2>"$work/stderr"; then
    fail "chmod 755 succeeded"
  fi
  grep -q 'Operation not permitted' "$work/stderr" || fail "chmod 755 said $(cat "$work/stderr")"
  if chown 1:1 "$mnt/f" 2>/dev/null; then
    fail "chown 1:1 succeeded"
  fi
  # Only the mounting user reaches this mount: taking permissions from the
  # group and others asks for nothing, as rsync does of its temporary files.
  quiet chmod 600 "$mnt/f"
  quiet chmod 700 "$mnt"
  if chmod 400 "$mnt/f" 2>/dev/null; then
    fail "chmod 400 succeeded"
  fi
  python3 - "$mnt/f" <<'PYTHON' || fail "the extended attributes"
import errno, os, sys
path = sys.argv[1]
assert os.listxattr(path) == [], os.listxattr(path)
for call, want in ((lambda: os.getxattr(path, "user.x"), errno.ENODATA),
                   (lambda: os.setxattr(path, "user.x", b"1"), errno.EOPNOTSUPP),
                   (lambda: os.removexattr(path, "user.x"), errno.ENODATA)):
    try:
        call()
        sys.exit("an extended-attribute call succeeded")
    except OSError as error:
        assert error.errno == want, error
PYTHON
  [[ $(stat -c '%a %u %g' "$mnt/f") == "644 $(id -u) $(id -g)" ]] ||
    fail "f shows $(stat -c '%a %u %g' "$mnt/f")"
  unmount
  # Other users reach the files of a mount with allow_other: 600 is refused.
  mount_image virtualDisk.dat -o allow_other
  if chmod 600 "$mnt/f" 2>/dev/null; then
    fail "chmod 600 succeeded on a mount with allow_other"
  fi
  unmount
  mount_image virtualDisk.dat -o quiet
  quiet chmod 755 "$mnt/f"
  quiet chmod 600 "$mnt"
  quiet chown 1:1 "$mnt/f"
  [[ $(stat -c '%a %u %g' "$mnt/f") == "644 $(id -u) $(id -g)" ]] ||
    fail "-o quiet changed f to $(stat -c '%a %u %g' "$mnt/f")"
  [[ $(stat -c '%a' "$mnt") == 755 ]] || fail "-o quiet changed the folder to $(stat -c '%a' "$mnt")"
}

# A mount point that cannot take the mount: one line of ours and status 1
# before anything starts, and nothing is mounted.
case_mount_point() {
  "$mkdisk"
  : >afile
  mkdir taken
  # refused LINE DIR [COMMAND...]: vdiskmount on DIR, run by COMMAND, says
  # LINE and nothing more.
  refused() {
    local line=$1 dir=$2 status=0 out
    shift 2
    out=$("$@" "$vdiskmount" virtualDisk.dat "$dir" 2>&1) || status=$?
    [[ $status -eq 1 ]] || fail "vdiskmount $dir ended with status $status: $out"
    [[ $out == "$line" ]] || fail "vdiskmount $dir said: $out"
    ! grep -q "fuse.vdisk" /proc/self/mountinfo || fail "vdiskmount $dir mounted something"
  }
  refused "vdiskmount: nosuchdir: No such file or directory" nosuchdir env
  refused "vdiskmount: afile: Not a directory" afile env
  refused "vdiskmount: taken: already a mount point" taken \
    unshare -m --propagation private sh -c 'mount -t tmpfs none taken && exec "$@"' sh
  # No /dev/fuse: an empty /dev in a namespace of its own.
  refused "vdiskmount: mnt: cannot mount: no /dev/fuse (FUSE is not available here)" mnt \
    unshare -m --propagation private sh -c 'mount -t tmpfs none /dev && exec "$@"' sh
  # No fusermount3: none on PATH, and the one libfuse runs first not runnable.
  : >not_runnable
  refused "vdiskmount: mnt: cannot mount: no fusermount3 (Debian: fuse3)" mnt \
    unshare -m --propagation private sh -c \
    "mount --bind $work/not_runnable /usr/bin/fusermount3 && PATH=/usr/bin:/bin exec \"\$@\"" sh
  return 0
}

"case_$case_name"
echo "mount_test: $case_name passed"
