"""Builds vdisk images byte by byte for the Python module's tests, one line a
field, so that an image with a damaged field is one row of a table. The
format is written here on its own (bitmap at 0, ten 18-byte entries at 128,
inodes of seven two-byte slots and a four-byte link from 308, block n at
(n - 1) * 64), sharing nothing with the library under test."""

IMAGE_SIZE = 65536
BLOCK_SIZE = 64
TABLE = 128
ENTRY_SIZE = 18
FIRST_INODE = 308
INODE_SIZE = 18
FIRST_FURTHER_INODE = 488
SLOTS = 7


def ufid(entry):
    """The ufid of entry `entry`: the offset of its first inode."""
    return FIRST_INODE + INODE_SIZE * entry


def further_inode(k):
    """The k-th further inode, k = 0 .. 99."""
    return FIRST_FURTHER_INODE + INODE_SIZE * k


def block_text(name, k):
    """What four_files puts in block k of file `name`: its 64 bytes."""
    return f"{name} {k}".encode().ljust(BLOCK_SIZE, b"\0")


class ImageBuilder:
    """A 65,536-byte image, empty until the setters write into it."""

    def __init__(self, image=None):
        self.image = bytearray(image if image is not None else IMAGE_SIZE)

    def bytes(self, offset, raw):
        """Raw bytes at `offset`, exactly as given."""
        self.image[offset:offset + len(raw)] = raw
        return self

    def _field(self, offset, width, raw):
        if isinstance(raw, int):
            raw = str(raw).encode()
        assert len(raw) <= width, raw
        return self.bytes(offset, raw.ljust(width, b"\0"))

    def allocated(self, *blocks):
        """Sets the bit of each block."""
        for n in blocks:
            self.image[(n - 1) // 8] |= 1 << ((n - 1) % 8)
        return self

    def freed(self, *blocks):
        """Clears the bit of each block."""
        for n in blocks:
            self.image[(n - 1) // 8] &= ~(1 << ((n - 1) % 8)) & 0xFF
        return self

    def entry(self, index, name, ufid_field, open_flag=b"0"):
        """Entry `index` with raw fields (or numbers), each NUL-padded to its
        width: name 12, ufid 4, open flag 2."""
        at = TABLE + ENTRY_SIZE * index
        self._field(at, 12, name)
        self._field(at + 12, 4, ufid_field)
        return self._field(at + 16, 2, open_flag)

    def file(self, index, name, is_open=False):
        """A sound entry: `name`, its own ufid, closed or open."""
        return self.entry(index, name, ufid(index), b"1" if is_open else b"0")

    def slot(self, inode, slot, raw):
        """Slot `slot` of the inode at `inode`: raw bytes, or a number."""
        return self._field(inode + 2 * slot, 2, raw)

    def link(self, inode, raw):
        """The next-inode link of the inode: raw bytes, or a number."""
        return self._field(inode + 14, 4, raw)

    def block(self, n, contents):
        """The contents of block n, from its first byte."""
        assert len(contents) <= BLOCK_SIZE
        return self.bytes((n - 1) * BLOCK_SIZE, contents)

    def chain(self, inodes, blocks):
        """Lists `blocks` in the slots of the chain `inodes` (the entry's
        first inode, then further ones), links them and sets the blocks'
        bits."""
        for i, n in enumerate(blocks):
            self.slot(inodes[i // SLOTS], i % SLOTS, n)
        for here, after in zip(inodes, inodes[1:]):
            self.link(here, after)
        return self.allocated(*blocks)

    def save(self, path):
        with open(path, "wb") as out:
            out.write(self.image)
        return path


def four_files():
    """Four sound files of 8 blocks each, as the library writes them one
    after another: alpha, beta, gamma and delta in entries 0 to 3, file i
    in blocks 37 + 8i .. 44 + 8i, its first seven in its first inode and
    the eighth in further inode 488 + 18i. Block k of a file holds the
    text "NAME k" and zeros. beta is open."""
    builder = ImageBuilder()
    for i, name in enumerate(["alpha", "beta", "gamma", "delta"]):
        builder.file(i, name.encode(), is_open=name == "beta")
        blocks = list(range(37 + 8 * i, 45 + 8 * i))
        builder.chain([ufid(i), further_inode(i)], blocks)
        for k, n in enumerate(blocks):
            builder.block(n, block_text(name, k))
    return builder
