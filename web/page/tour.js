// The guided tour: the life of one file on a new empty image, one command a
// step, with what the library does and which bytes change.
"use strict";

window.vdiskTour = (() => {
  const text = "A sentence on the disk, one of several. ".repeat(4).slice(0, 130);
  return [
    {
      command: "create notes",
      text: "create takes the first free entry of the file table, entry 0 at byte 128, and " +
        "first clears the chain at its first inode, byte 308: the seven empty slots read 0, " +
        "no block, so the library says seven times that the number is not on the disk. Then " +
        "it writes the entry in one go: the name, the ufid 308 and the open flag 0.",
    },
    {
      command: "open notes",
      text: "open finds the entry by its name and sets its open flag, the two bytes at 144, to " +
        "1. The result is the file's ufid, 308: the offset of its first inode, which every " +
        "later operation on the file takes.",
    },
    {
      command: `write 308 0 "${text}"`,
      text: "write puts 130 bytes at position 0: three blocks of 64. For each, the library " +
        "takes the lowest free block (37, 38, 39), writes its 64 bytes, sets its bit in the " +
        "bitmap (byte 4) and only then names it in the next slot of inode 308, so a crash " +
        "never leaves a slot pointing at a free block.",
    },
    {
      command: "size 308",
      text: "size counts the slots of the chain up to the first empty one: three blocks, 192 " +
        "bytes. A file holds whole blocks, so its size is always a multiple of 64. Nothing " +
        "is written.",
    },
    {
      command: "read 308 192",
      text: "read prints each block of the file that holds a byte of the range, as the " +
        "library prints a block: its number, then its text up to the first zero byte. It " +
        "reads the slots and the bitmap, and writes nothing.",
    },
    {
      command: "close 308",
      text: "close finds the entry whose ufid field is 308 and writes 0 into its open flag. " +
        "The file and its blocks stay as they are.",
    },
    {
      command: "delete notes",
      text: "delete blanks the chain's inode first, then frees the three blocks' bits in one " +
        "write of the bitmap (the four empty slots again say their number is not on the " +
        "disk), then frees the entry with zero bytes before writing its free form. The disk " +
        "is empty again, but the blocks' bytes stay: freeing only clears bits.",
    },
  ];
})();
