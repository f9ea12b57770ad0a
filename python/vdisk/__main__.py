"""python3 -m vdisk IMAGE: the files of a vdisk image, a small demo of the
module.

Prints one line a file (its entry, ufid, open flag, size and name) under a
heading, then what the image can still take. A name's bytes that are no
printable text are shown as escapes (\\x1b), so that no name can send a
terminal a control sequence. Exit status: 0, 1 when the image cannot be
used or the output cannot be written, 2 for a wrong command line.
"""

import argparse
import os
import sys

import vdisk


def printable(raw: bytes) -> str:
    """The name's bytes as text: UTF-8 where they are, an escape for each
    byte that is not and for each character that is not printable."""
    text = raw.decode("utf-8", "backslashreplace")
    return "".join(c if c.isprintable() else c.encode("unicode_escape").decode("ascii")
                   for c in text)


def listing(disk: vdisk.Disk, image: str) -> str:
    """The lines python3 -m vdisk prints for `disk`."""
    entries = disk.list()
    space = disk.space()
    lines = ["entry  ufid  open  size  name"]
    for entry in entries:
        lines.append(f"{entry.entry:5}  {entry.ufid:4}  {'yes' if entry.open else 'no':>4}"
                     f"  {entry.size:4}  {printable(entry.raw_name)}")
    files = f"{len(entries)} file{'' if len(entries) == 1 else 's'}"
    lines.append(f"{image}: {files}, {space.free_bytes} bytes free for files "
                 f"({space.free_slot_blocks} blocks), {space.free_entries} entries free")
    return "\n".join(lines) + "\n"


def main(argv=None) -> int:
    """Runs the demo on the command line `argv` (default sys.argv[1:])."""
    parser = argparse.ArgumentParser(
        prog="python3 -m vdisk",
        description="List the files of a vdisk image, and what it can still take.")
    parser.add_argument("image", metavar="IMAGE", help="the disk image, such as virtualDisk.dat")
    arguments = parser.parse_args(argv)
    if hasattr(sys.stdout, "reconfigure"):
        sys.stdout.reconfigure(errors="backslashreplace")  # a terminal that is not UTF-8
    try:
        with vdisk.open(arguments.image) as disk:
            text = listing(disk, arguments.image)
    except OSError as error:
        print(f"vdisk: {arguments.image}: {error.strerror}", file=sys.stderr)
        return 1
    try:
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as error:
        print(f"vdisk: write error: {error.strerror}", file=sys.stderr)
        # Python flushes standard output once more as it exits.
        sink = os.open(os.devnull, os.O_WRONLY)
        os.dup2(sink, sys.stdout.fileno())
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
