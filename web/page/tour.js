// The guided tour: the life of one file on a new empty image, one command a
// step, with what the library does and which bytes change; then the lesson
// of the power cut, in the lab, on the delete the tour made.
//
// A step runs `command` in the console and shows `bytes` ([first byte,
// length, title]) in the bytes pane, or cuts `lab` (the command, and the
// image before which step's command it runs on) at `cut`: after that many
// writes, the next one landing the given number of its bytes (null: none
// of it).
"use strict";

window.vdiskTour = (() => {
  const text = "A sentence on the disk, one of several. ".repeat(4).slice(0, 130);
  return [
    {
      command: "create notes",
      bytes: [128, 64, "block 3: the file table"],
      text: "create takes the first free entry of the file table, entry 0 at byte 128, and " +
        "first clears the chain at its first inode, byte 308: the seven empty slots read 0, " +
        "no block, so the library says seven times that the number is not on the disk. Then " +
        "it writes the entry in one go: the name, the ufid 308 and the open flag 0.",
    },
    {
      command: "open notes",
      bytes: [128, 64, "block 3: the file table"],
      text: "open finds the entry by its name and sets its open flag, the two bytes at 144, to " +
        "1. The result is the file's ufid, 308: the offset of its first inode, which every " +
        "later operation on the file takes.",
    },
    {
      command: `write 308 0 "${text}"`,
      bytes: [256, 64, "block 5: inode 308"],
      text: "write puts 130 bytes at position 0: three blocks of 64. For each, the library " +
        "takes the lowest free block (37, 38, 39), writes its 64 bytes, sets its bit in the " +
        "bitmap (byte 4) and only then names it in the next slot of inode 308, so a crash " +
        "never leaves a slot pointing at a free block.",
    },
    {
      command: "size 308",
      bytes: [256, 64, "block 5: inode 308"],
      text: "size counts the slots of the chain up to the first empty one: three blocks, 192 " +
        "bytes. A file holds whole blocks, so its size is always a multiple of 64. Nothing " +
        "is written.",
    },
    {
      command: "read 308 192",
      bytes: [2304, 64, "block 37"],
      text: "read prints each block of the file that holds a byte of the range, as the " +
        "library prints a block: its number, then its text up to the first zero byte. It " +
        "reads the slots and the bitmap, and writes nothing.",
    },
    {
      command: "close 308",
      bytes: [128, 64, "block 3: the file table"],
      text: "close finds the entry whose ufid field is 308 and writes 0 into its open flag. " +
        "The file and its blocks stay as they are.",
    },
    {
      command: "delete notes",
      bytes: [0, 64, "block 1: the bitmap"],
      text: "delete blanks the chain's inode first, then frees the three blocks' bits in one " +
        "write of the bitmap (the four empty slots again say their number is not on the " +
        "disk), then frees the entry with zero bytes before writing its free form. The disk " +
        "is empty again, but the blocks' bytes stay: freeing only clears bits.",
    },
    {
      lab: {command: "delete notes", before: 6},
      cut: [1, null],
      text: "The power-cut lab (below) runs that delete again on the image before it: two " +
        "writes reach the file. First the file table and the inodes, then the bitmap with " +
        "the bits that go. Cut the power after the first: the file is gone, and its three " +
        "blocks stay marked allocated with no file listing them. The check calls them B03, " +
        "and -p, safe without a person, marks them free.",
    },
    {
      lab: {command: "delete notes", before: 6},
      cut: [0, null],
      text: "Cut before any write and nothing has changed: the old image is whole. Every " +
        "operation sends its writes in one order: the blocks' contents; the bits that come " +
        "on, with the table and the inodes; then the bits that go. So a block is allocated " +
        "before a slot names it, and freed only once no slot does: whatever the cut, no file " +
        "names a free block or another file's bytes.",
    },
    {
      lab: {command: "delete notes", before: 6},
      cut: [0, 2],
      text: "A write cut in the middle, after its first two bytes: the entry's name begins " +
        "with two zero bytes, so it reads as empty while the entry is still in use, and the " +
        "check calls it T04. The metadata lies in one page of the file, which a killed " +
        "process writes whole or not at all, so only a power cut inside that page can tear " +
        "it; and then the check names what it left, and -y repairs it.",
    },
  ];
})();
