"""Tests of the Python module vdisk over libvdisk.so.0.

CTest runs them with PYTHONPATH at python/, LD_LIBRARY_PATH at the build's
libvdisk.so.0, and the build's programs in VDISK_MKDISK, VDISK_DISKSHELL
and VDISK_DISKCHECK (found on PATH when those are unset; a test that needs
a missing one is skipped). Every test runs in a scratch folder of its own,
and no test may leave a descriptor open.
"""

import contextlib
import ctypes
import errno
import os
import pathlib
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest

import vdisk
from image_builder import (
    BLOCK_SIZE,
    ImageBuilder,
    block_text,
    four_files,
    further_inode,
    ufid,
)

IMAGE = "virtualDisk.dat"


def tool(name):
    """The path of the build's program `name`, or None."""
    return os.environ.get(f"VDISK_{name.upper()}") or shutil.which(name)


def open_descriptors():
    return sorted(os.listdir("/proc/self/fd"))


@contextlib.contextmanager
def captured_output():
    """Sends descriptors 1 and 2 into one temporary file for the length of
    the block, the C library's stdio buffers flushed into it before they
    are put back; yields a list that then holds the bytes written."""
    libc = ctypes.CDLL(None)
    written = []
    sys.stdout.flush()
    sys.stderr.flush()
    saved = [os.dup(1), os.dup(2)]
    try:
        with tempfile.TemporaryFile() as sink:
            os.dup2(sink.fileno(), 1)
            os.dup2(sink.fileno(), 2)
            try:
                yield written
            finally:
                libc.fflush(None)
                sys.stdout.flush()
                sys.stderr.flush()
                os.dup2(saved[0], 1)
                os.dup2(saved[1], 2)
                sink.seek(0)
                written.append(sink.read())
    finally:
        for fd in saved:
            os.close(fd)


class ScratchTest(unittest.TestCase):
    """A test in a scratch folder of its own, its working directory, which
    checks that no descriptor outlives it."""

    def setUp(self):
        self.previous = os.getcwd()
        self.folder = tempfile.mkdtemp(prefix="vdisk-python-")
        os.chdir(self.folder)
        self.descriptors = open_descriptors()

    def tearDown(self):
        os.chdir(self.previous)
        shutil.rmtree(self.folder)
        self.assertEqual(self.descriptors, open_descriptors(), "a descriptor leaked")

    def image(self, builder=None, path=IMAGE):
        """Writes `builder`'s image (an empty one by default) to `path`."""
        return (builder or ImageBuilder()).save(path)

    def image_bytes(self, path=IMAGE):
        with open(path, "rb") as image:
            return image.read()

    def run_tool(self, name, *args, check=True, cwd=None):
        """Runs the build's program `name` with `args` in the scratch folder
        (or `cwd`): the finished process, its output as bytes."""
        path = tool(name)
        if path is None:
            self.skipTest(f"no {name}: set VDISK_{name.upper()}")
        done = subprocess.run([path, *args], cwd=cwd or self.folder, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
        if check and done.returncode != 0:
            self.fail(f"{name} {args} exited {done.returncode}: {done.stderr!r}")
        return done

    def shell_get(self, name, cwd=None):
        """The bytes diskshell's get gives of the file `name`."""
        return self.run_tool("diskshell", "-c", f"get {name} -", cwd=cwd).stdout


def whole_blocks(data):
    """`data` and the zeros that fill its last block."""
    return data + bytes(-len(data) % BLOCK_SIZE)


# ---- Every call on a table of images -----------------------------------------

def names_image():
    """Names at the edges: 12 bytes with no NUL, Latin-1 bytes that are no
    UTF-8, UTF-8 of three characters, and a short name with bytes after its
    NUL; one block each."""
    builder = ImageBuilder()
    files = [(0, b"twelve_bytes"), (4, b"caf\xe9"), (7, "日本語".encode()), (9, b"short")]
    for i, (entry, name) in enumerate(files):
        builder.file(entry, name).chain([ufid(entry)], [37 + i])
        builder.block(37 + i, name * 2)
    builder.bytes(128 + 18 * 9 + 6, b"junk")  # after short's NUL
    return builder


def full_table():
    builder = ImageBuilder()
    for entry in range(10):
        builder.file(entry, f"f{entry}".encode())
    return builder


def full_slots():
    """"big" holds every block a slot can record, 37 .. 99, in its first
    inode and eight further ones; "other" is empty."""
    builder = ImageBuilder().file(0, b"big").file(1, b"other")
    builder.chain([ufid(0)] + [further_inode(k) for k in range(8)], list(range(37, 100)))
    for n in range(37, 100):
        builder.block(n, bytes([n]) * BLOCK_SIZE)
    return builder


def four_files_contents(name):
    return b"".join(block_text(name, k) for k in range(8))


# Each image: its builder, its files as (raw name, entry, open, contents)
# and its space report.
IMAGES = {
    "empty": (ImageBuilder, [], vdisk.Space(1024, 987, 63, 4032, 10, 100)),
    "four files": (
        four_files,
        [(name.encode(), i, name == "beta", four_files_contents(name))
         for i, name in enumerate(["alpha", "beta", "gamma", "delta"])],
        vdisk.Space(1024, 955, 31, 1984, 6, 96),
    ),
    "names": (
        names_image,
        [(b"twelve_bytes", 0, False, b"twelve_bytes" * 2 + bytes(40)),
         (b"caf\xe9", 4, False, b"caf\xe9caf\xe9" + bytes(56)),
         ("日本語".encode(), 7, False, "日本語日本語".encode() + bytes(46)),
         (b"short", 9, False, b"shortshort" + bytes(54))],
        vdisk.Space(1024, 983, 59, 3776, 6, 100),
    ),
    "full table": (
        full_table,
        [(f"f{i}".encode(), i, False, b"") for i in range(10)],
        vdisk.Space(1024, 987, 63, 4032, 0, 100),
    ),
    "full slots": (
        full_slots,
        [(b"big", 0, False, b"".join(bytes([n]) * 64 for n in range(37, 100))),
         (b"other", 1, False, b"")],
        vdisk.Space(1024, 924, 0, 0, 8, 92),
    ),
}


class EveryCallOnImagesTest(ScratchTest):
    """What each call finds on each image of the table, and what the
    calls that change it leave, judged by diskshell and diskcheck."""

    def test_the_calls_that_read(self):
        for label, (build, files, space) in IMAGES.items():
            with self.subTest(image=label):
                self.image(build())
                before = self.image_bytes()
                with vdisk.open(IMAGE) as disk:
                    self.assertEqual(
                        [vdisk.Entry(raw.decode("utf-8", "surrogateescape"), raw, entry,
                                     ufid(entry), is_open, len(contents))
                         for raw, entry, is_open, contents in files],
                        disk.list())
                    for raw, entry, _, contents in files:
                        name = raw.decode("utf-8", "surrogateescape")
                        expected = vdisk.Stat(len(contents), len(contents) // 64, entry,
                                              ufid(entry))
                        self.assertEqual(expected, disk.stat(raw))
                        self.assertEqual(expected, disk.stat(name))  # the str names the bytes
                        self.assertEqual(contents, disk.read(raw))
                        self.assertEqual(contents, disk.read(name))
                        end = len(contents)
                        for length, position in [(0, 0), (1, 0), (64, 1), (100, 60),
                                                 (10, max(0, end - 3)), (5, end), (5, 4032),
                                                 (5, 10**9), (10**9, 0)]:
                            self.assertEqual(contents[position:position + length],
                                             disk.read(name, length, position),
                                             (length, position))
                    self.assertEqual(space, disk.space())
                    self.assertEqual(vdisk.CheckResult([], 0), disk.check())
                self.assertEqual(before, self.image_bytes(), "a call that reads changed it")

    def test_the_calls_that_change(self):
        data = bytes(range(200))
        written = whole_blocks(bytes(30) + data)  # 256 bytes
        cut = written[:65] + bytes(63)  # the rest of the last block kept is zeroed
        for label, (build, files, space) in IMAGES.items():
            with self.subTest(image=label):
                self.image(build())
                with vdisk.open(IMAGE, "w") as disk:
                    if space.free_entries > 0:
                        disk.create("new")
                        self.assertIn(b"new", [e.raw_name for e in disk.list()])
                        self.assertEqual(b"", self.shell_get("new"))
                    if space.free_entries > 0 and space.free_bytes > 0:
                        self.assertEqual(200, disk.write("new", data, 30))
                        self.assertEqual(written, self.shell_get("new"))
                        disk.rename("new", "renamed")
                        self.assertEqual(written, self.shell_get("renamed"))
                        disk.truncate("renamed", 65)
                        self.assertEqual(cut, self.shell_get("renamed"))
                        disk.truncate("renamed", 200)
                        self.assertEqual(cut + bytes(128), self.shell_get("renamed"))
                        disk.truncate("renamed", 0)
                        self.assertEqual(b"", self.shell_get("renamed"))
                        disk.delete("renamed")
                    elif space.free_entries > 0:
                        disk.delete("new")
                    for raw, _, _, _ in files:
                        disk.delete(raw)
                    self.assertEqual([], disk.list())
                    self.assertEqual(IMAGES["empty"][2], disk.space())
                listing = self.run_tool("diskshell", "-c", "ls").stdout
                self.assertIn(b"There was 0 files", listing)
                self.run_tool("diskcheck", "-n")  # exits 0: no problem


class DiskshellAgreementTest(ScratchTest):
    """The module reads what diskshell wrote byte for byte, and diskshell
    reads what the module wrote."""

    SIZES = [0, 1, 21, 63, 64, 65, 127, 128, 200, 448, 449, 4031, 4032]

    def test_reads_what_diskshell_put(self):
        generator = random.Random(29)
        for size in self.SIZES:
            with self.subTest(size=size):
                self.run_tool("mkdisk", "-f")
                host = bytes(generator.randrange(256) for _ in range(size))
                with open("host.bin", "wb") as out:
                    out.write(host)
                name = "twelve_bytes" if size % 2 else "f"
                self.run_tool("diskshell", "-w", "-c", f"put {name} host.bin")
                with vdisk.open(IMAGE) as disk:
                    self.assertEqual(whole_blocks(host), disk.read(name))
                    self.assertEqual(len(whole_blocks(host)), disk.stat(name).size)
                    [entry] = disk.list()
                    self.assertEqual((name, 0, 308), (entry.name, entry.entry, entry.ufid))

    def test_diskshell_gets_what_the_module_wrote(self):
        generator = random.Random(3)
        for size in self.SIZES:
            for position in [0, 1, 64, 100]:
                with self.subTest(size=size, position=position):
                    self.run_tool("mkdisk", "-f")
                    data = bytes(generator.randrange(256) for _ in range(size))
                    with vdisk.open(IMAGE, "w") as disk:
                        disk.create("notes")
                        written = disk.write("notes", data, position)
                    self.assertEqual(min(size, 4032 - position), written)
                    expected = bytes(position) + data[:written] if written else b""
                    self.assertEqual(whole_blocks(expected), self.shell_get("notes"))
                    self.run_tool("diskcheck", "-n")

    def test_space_agrees_with_df(self):
        self.image(four_files())
        report = self.run_tool("diskshell", "-c", "df").stdout.decode()
        with vdisk.open(IMAGE) as disk:
            space = disk.space()
        self.assertIn(f"of our system is {space.total_blocks}\n", report)
        self.assertIn(f"from which the {space.free_blocks} are free\n", report)
        self.assertIn(f"free file entries: {space.free_entries} of 10\n", report)
        self.assertIn(f"free further inodes: {space.free_further_inodes} of 100\n", report)
        self.assertIn(f"(37 to 99): {space.free_slot_blocks} of 63, {space.free_bytes} bytes",
                      report)


# ---- Images from a folder and back ------------------------------------------------


class FolderTest(ScratchTest):
    """pack makes what mkdisk -d makes of a folder, and refuses what it
    refuses with the same lines; unpack writes what diskshell's unpack
    writes."""

    def make_folder(self, folder, files):
        os.makedirs(folder)
        for name, data in files.items():
            with open(os.path.join(os.fsencode(folder), os.fsencode(name)), "wb") as out:
                out.write(data)

    def test_pack_makes_what_mkdisk_makes_and_unpack_gives_it_back(self):
        generator = random.Random(31)
        files = {
            "b": bytes(generator.randrange(256) for _ in range(64)),
            "a": bytes(generator.randrange(256) for _ in range(65)),
            "empty": b"",
            "ends-in-0": b"zero\0\0",
            "Z": bytes(generator.randrange(256) for _ in range(1000)),
        }
        self.make_folder("in", files)
        self.assertEqual(["Z", "a", "b", "empty", "ends-in-0"], vdisk.pack("in", "packed.dat"))
        self.run_tool("mkdisk", "-d", "in", "-i", "mkdisk.dat")
        self.assertEqual(self.image_bytes("mkdisk.dat"), self.image_bytes("packed.dat"))

        with self.assertRaises(FileExistsError):
            vdisk.pack("in", "packed.dat")
        self.make_folder("other", {"one": b"1"})
        self.assertEqual(["one"], vdisk.pack("other", "packed.dat", replace=True))
        with vdisk.open("packed.dat") as disk:
            self.assertEqual(["one"], [entry.name for entry in disk.list()])

        done = vdisk.unpack("mkdisk.dat", "out")
        self.assertEqual([], done.skipped)
        self.assertEqual(sorted(files), sorted(name for name, _ in done.written))
        self.run_tool("diskshell", "-i", "mkdisk.dat", "-c", "unpack shell-out")
        for name, data in files.items():
            with open(os.path.join("out", name), "rb") as back:
                self.assertEqual(whole_blocks(data), back.read(), name)
            with open(os.path.join("shell-out", name), "rb") as shell:
                self.assertEqual(whole_blocks(data), shell.read(), name)
        vdisk.unpack("mkdisk.dat", "trimmed", trim=True)
        with open(os.path.join("trimmed", "a"), "rb") as back:
            self.assertEqual(files["a"], back.read())
        with open(os.path.join("trimmed", "ends-in-0"), "rb") as back:
            self.assertEqual(b"zero", back.read(), "trim takes a file's own last zeros too")

        with open(os.path.join("out", "a"), "wb") as mine:
            mine.write(b"mine")
        with self.assertRaises(FileExistsError):
            vdisk.unpack("mkdisk.dat", "out")
        with open(os.path.join("out", "a"), "rb") as kept:
            self.assertEqual(b"mine", kept.read(), "nothing is written when a host file is there")
        vdisk.unpack("mkdisk.dat", "out", replace=True)
        with open(os.path.join("out", "a"), "rb") as replaced:
            self.assertEqual(whole_blocks(files["a"]), replaced.read())

    def test_pack_refuses_with_mkdisks_lines_and_makes_nothing(self):
        eleven = {f"f{i}": b"x" for i in range(11)}
        cases = [
            ("eleven files", eleven, None),
            ("a long name and a large file",
             {"a-long-name.txt": b"x", "big": bytes(4033), "ok": b"y"}, None),
            ("more blocks than the disk holds", {"one": bytes(4032), "two": b"2"}, None),
            ("a folder, a link and a FIFO", {"file": b"f"},
             lambda folder: (os.mkdir(os.path.join(folder, "sub")),
                             os.symlink("file", os.path.join(folder, "link")),
                             os.mkfifo(os.path.join(folder, "pipe")))),
        ]
        for number, (what, files, more) in enumerate(cases):
            with self.subTest(what):
                folder = f"bad{number}"
                self.make_folder(folder, files)
                if more:
                    more(folder)
                with self.assertRaises(vdisk.PackError) as refused:
                    vdisk.pack(folder, "new.dat")
                self.assertFalse(os.path.exists("new.dat"))
                mkdisk = self.run_tool("mkdisk", "-d", folder, "-i", "new.dat", check=False)
                self.assertEqual(1, mkdisk.returncode)
                self.assertEqual([line.removeprefix("mkdisk: ")
                                  for line in mkdisk.stderr.decode().splitlines()],
                                 refused.exception.problems)
        with self.assertRaises(FileNotFoundError):
            vdisk.pack("no-such-folder", "new.dat")

    def test_unpack_escapes_names_and_skips_what_it_cannot_write(self):
        builder = ImageBuilder()
        for entry, name in enumerate([b"a/b", b".", b"", b"a/b", b"ok"]):
            builder.file(entry, name).chain([ufid(entry)], [37 + entry])
            builder.block(37 + entry, b"file %d" % entry)
        builder.entry(5, b"bad", b"999")  # a ufid field not its own
        self.image(builder)
        done = vdisk.unpack(IMAGE, "out")
        self.assertEqual([("a/b", "a\\x2fb"), (".", "\\x2e"), ("", "\\x00"), ("ok", "ok")],
                         done.written)
        self.assertEqual(["a/b", "bad"], [name for name, _ in done.skipped])
        self.assertEqual(sorted(["a\\x2fb", "\\x2e", "\\x00", "ok"]), sorted(os.listdir("out")))
        with open(os.path.join("out", "a\\x2fb"), "rb") as first:
            self.assertEqual(whole_blocks(b"file 0"), first.read(), "the first a/b is written")
        self.assertEqual(bytes(builder.image), self.image_bytes(), "the image is only read")
        self.assertEqual("a\\x2fb", vdisk.host_name("a/b"))
        with self.assertRaises(OSError) as long_name:
            vdisk.host_name("thirteen-byte")
        self.assertEqual(errno.ENAMETOOLONG, long_name.exception.errno)


# ---- Errors --------------------------------------------------------------------

def with_broken():
    """four_files and "broken" in entry 4, whose ufid field is not its own."""
    return four_files().entry(4, b"broken", 999)


# (what, image, mode, call, exception, errno or None, filename)
ERRORS = [
    ("read a missing file", four_files, "r", lambda d: d.read("nosuch"),
     FileNotFoundError, errno.ENOENT, "nosuch"),
    ("stat a missing file", four_files, "r", lambda d: d.stat(b"nosuch"),
     FileNotFoundError, errno.ENOENT, b"nosuch"),
    ("delete a missing file", four_files, "w", lambda d: d.delete("nosuch"),
     FileNotFoundError, errno.ENOENT, "nosuch"),
    ("rename a missing file", four_files, "w", lambda d: d.rename("nosuch", "x"),
     FileNotFoundError, errno.ENOENT, "nosuch"),
    ("truncate a missing file", four_files, "w", lambda d: d.truncate("nosuch", 0),
     FileNotFoundError, errno.ENOENT, "nosuch"),
    ("write a missing file", four_files, "w", lambda d: d.write("nosuch", b"x"),
     FileNotFoundError, errno.ENOENT, "nosuch"),
    ("create an existing name", four_files, "w", lambda d: d.create("alpha"),
     FileExistsError, errno.EEXIST, "alpha"),
    ("rename onto another file", four_files, "w", lambda d: d.rename("alpha", "beta"),
     FileExistsError, errno.EEXIST, "alpha"),
    ("an eleventh file", full_table, "w", lambda d: d.create("eleventh"),
     OSError, errno.ENOSPC, "eleventh"),
    ("write with no block left", full_slots, "w", lambda d: d.write("other", b"x"),
     OSError, errno.ENOSPC, "other"),
    ("grow with no block left", full_slots, "w", lambda d: d.truncate("other", 64),
     OSError, errno.ENOSPC, "other"),
    ("write at byte 4032", four_files, "w", lambda d: d.write("alpha", b"x", 4032),
     OSError, errno.EFBIG, "alpha"),
    ("truncate to 4033", four_files, "w", lambda d: d.truncate("alpha", 4033),
     OSError, errno.EFBIG, "alpha"),
    ("create a name of 13 bytes", four_files, "w", lambda d: d.create("thirteen_byte"),
     OSError, errno.ENAMETOOLONG, "thirteen_byte"),
    ("seven characters, 14 bytes", four_files, "w", lambda d: d.create("ééééééé"),
     OSError, errno.ENAMETOOLONG, "ééééééé"),
    ("read a name of 13 bytes", four_files, "r", lambda d: d.read(b"thirteen_byte"),
     OSError, errno.ENAMETOOLONG, b"thirteen_byte"),
    ("rename to 13 bytes", four_files, "w", lambda d: d.rename("alpha", "thirteen_byte"),
     OSError, errno.ENAMETOOLONG, "alpha"),
    ("stat a damaged entry", with_broken, "r", lambda d: d.stat("broken"),
     vdisk.DamagedImage, errno.EIO, "broken"),
    ("read a damaged entry", with_broken, "r", lambda d: d.read("broken"),
     vdisk.DamagedImage, errno.EIO, "broken"),
    ("write a damaged entry", with_broken, "w", lambda d: d.write("broken", b"x"),
     vdisk.DamagedImage, errno.EIO, "broken"),
    ("truncate a damaged entry", with_broken, "w", lambda d: d.truncate("broken", 64),
     vdisk.DamagedImage, errno.EIO, "broken"),
    ("create through 'r'", four_files, "r", lambda d: d.create("x"),
     OSError, errno.EROFS, IMAGE),
    ("delete through 'r'", four_files, "r", lambda d: d.delete("alpha"),
     OSError, errno.EROFS, IMAGE),
    ("rename through 'r'", four_files, "r", lambda d: d.rename("alpha", "x"),
     OSError, errno.EROFS, IMAGE),
    ("truncate through 'r'", four_files, "r", lambda d: d.truncate("alpha", 0),
     OSError, errno.EROFS, IMAGE),
    ("write through 'r'", four_files, "r", lambda d: d.write("alpha", b"x"),
     OSError, errno.EROFS, IMAGE),
    ("repair through 'r'", with_broken, "r", lambda d: d.check("safe"),
     OSError, errno.EROFS, IMAGE),
    ("repair all through 'r'", with_broken, "r", lambda d: d.check("all"),
     OSError, errno.EROFS, IMAGE),
    ("create the empty name", four_files, "w", lambda d: d.create(""),
     ValueError, None, None),
    ("rename to the empty name", four_files, "w", lambda d: d.rename("alpha", b""),
     ValueError, None, None),
    ("truncate to -1", four_files, "w", lambda d: d.truncate("alpha", -1),
     ValueError, None, None),
    ("read -1 bytes", four_files, "r", lambda d: d.read("alpha", -1),
     ValueError, None, None),
    ("read at -1", four_files, "r", lambda d: d.read("alpha", 1, -1),
     ValueError, None, None),
    ("write at -1", four_files, "w", lambda d: d.write("alpha", b"x", -1),
     ValueError, None, None),
    ("an unknown repair", four_files, "w", lambda d: d.check("some"),
     ValueError, None, None),
    ("a NUL in a name", four_files, "w", lambda d: d.delete("alpha\0tail"),
     ValueError, None, None),
    ("a name that is no text", four_files, "r", lambda d: d.read(308),
     TypeError, None, None),
    ("str for data", four_files, "w", lambda d: d.write("alpha", "text"),
     TypeError, None, None),
    ("an int for data", four_files, "w", lambda d: d.write("alpha", 5),
     TypeError, None, None),
    ("a float position", four_files, "w", lambda d: d.write("alpha", b"x", 1.0),
     TypeError, None, None),
    ("a position past any C long", four_files, "w", lambda d: d.write("alpha", b"x", 2**64),
     OverflowError, None, None),
    ("a size past any C long", four_files, "w", lambda d: d.truncate("alpha", 2**64 + 64),
     OverflowError, None, None),
    ("a read at 2**64", four_files, "r", lambda d: d.read("alpha", 1, 2**64),
     OverflowError, None, None),
]


class ErrorTest(ScratchTest):
    """Each failure of the library is its exception, and changes nothing."""

    def test_error_table(self):
        for what, build, mode, call, exception, number, filename in ERRORS:
            with self.subTest(what):
                self.image(build())
                before = self.image_bytes()
                with vdisk.open(IMAGE, mode) as disk:
                    with self.assertRaises(exception) as caught:
                        call(disk)
                self.assertIs(exception, type(caught.exception))
                if number is not None:
                    self.assertEqual(number, caught.exception.errno)
                    self.assertEqual(filename, caught.exception.filename)
                    self.assertTrue(caught.exception.strerror)
                self.assertEqual(before, self.image_bytes(), "the failed call changed the image")

    def test_rename_names_both_files(self):
        self.image(four_files())
        with vdisk.open(IMAGE, "w") as disk, self.assertRaises(FileExistsError) as caught:
            disk.rename("alpha", "beta")
        self.assertEqual(("alpha", "beta"), (caught.exception.filename,
                                             caught.exception.filename2))

    def test_damaged_image_is_an_os_error(self):
        self.assertTrue(issubclass(vdisk.DamagedImage, OSError))

    def test_opening_table(self):
        os.mkdir("folder")
        with open("short.dat", "wb") as short:
            short.write(bytes(65535))
        self.image()
        # (what, path, mode, exception, errno or None)
        rows = [
            ("a missing image", "missing.dat", "r", FileNotFoundError, errno.ENOENT),
            ("a missing image to write", "missing.dat", "w", FileNotFoundError, errno.ENOENT),
            ("in a missing folder", "nofolder/virtualDisk.dat", "r", FileNotFoundError,
             errno.ENOENT),
            ("a file too short", "short.dat", "r", OSError, errno.EIO),
            ("a folder", "folder", "r", IsADirectoryError, errno.EISDIR),
            ("a folder to write", "folder", "w", IsADirectoryError, errno.EISDIR),
            ("no regular file", "/dev/null", "r", OSError, errno.EIO),
            ("an unknown mode", IMAGE, "rw", ValueError, None),
            ("the mode of open()", IMAGE, "rb", ValueError, None),
            ("a NUL in the path", "virtual\0Disk.dat", "r", ValueError, None),
        ]
        for what, path, mode, exception, number in rows:
            with self.subTest(what):
                with self.assertRaises(exception) as caught:
                    vdisk.open(path, mode)
                self.assertIs(exception, type(caught.exception))
                if number is not None:
                    self.assertEqual((number, path),
                                     (caught.exception.errno, caught.exception.filename))

    def test_a_write_that_runs_out_of_room_part_way(self):
        # One block a slot can record is left: the write stores its first
        # 64 bytes, says so, and the next byte has no room at all.
        builder = ImageBuilder().file(0, b"big").file(1, b"other")
        self.image(builder.chain([ufid(0)] + [further_inode(k) for k in range(8)],
                                 list(range(37, 99))))
        with vdisk.open(IMAGE, "w") as disk:
            self.assertEqual(64, disk.write("other", b"y" * 200))
            with self.assertRaises(OSError) as caught:
                disk.write("other", b"z", 64)
            self.assertEqual(errno.ENOSPC, caught.exception.errno)
        self.assertEqual(b"y" * 64, self.shell_get("other"))

    def test_an_image_gone_after_opening(self):
        self.image(four_files())
        with vdisk.open(IMAGE, "w") as disk:
            os.remove(IMAGE)
            with self.assertRaises(FileNotFoundError) as caught:
                disk.list()
            self.assertEqual((errno.ENOENT, IMAGE), (caught.exception.errno,
                                                     caught.exception.filename))
            with open(IMAGE, "wb") as short:
                short.write(bytes(100))
            with self.assertRaises(OSError) as caught:
                disk.create("x")
            self.assertEqual(errno.EIO, caught.exception.errno)
            self.assertEqual("shorter than 65536 bytes", caught.exception.strerror)
        self.assertEqual(bytes(100), self.image_bytes())


# ---- Handles -------------------------------------------------------------------

class HandleTest(ScratchTest):
    """A handle as a context manager, and an image at any path."""

    def test_context_manager_closes(self):
        self.image(four_files())
        with vdisk.open(IMAGE) as disk:
            self.assertFalse(disk.closed)
            self.assertEqual(4, len(disk.list()))
        self.assertTrue(disk.closed)
        for call in [disk.list, disk.space, disk.check, lambda: disk.read("alpha"),
                     lambda: disk.stat("alpha")]:
            with self.assertRaises(ValueError):
                call()
        disk.close()  # a second close does nothing
        self.assertTrue(disk.closed)

    def test_context_manager_closes_after_an_exception(self):
        self.image(four_files())
        with self.assertRaises(FileNotFoundError):
            with vdisk.open(IMAGE, "w") as disk:
                disk.delete("nosuch")
        self.assertTrue(disk.closed)

    def test_a_handle_holds_no_descriptor(self):
        self.image(four_files())
        before = open_descriptors()
        disk = vdisk.open(IMAGE, "w")
        self.assertEqual(before, open_descriptors())
        disk.write("alpha", b"x")
        self.assertEqual(before, open_descriptors())
        disk.close()

    def test_an_image_in_another_folder(self):
        os.makedirs("elsewhere/deep folder")
        os.mkdir("here")
        self.image(four_files(), "elsewhere/deep folder/" + IMAGE)
        os.chdir("here")  # a folder without an image
        paths = ["../elsewhere/deep folder/" + IMAGE,
                 os.path.join(self.folder, "elsewhere", "deep folder", IMAGE),
                 os.fsencode("../elsewhere/deep folder/" + IMAGE),
                 pathlib.Path("..", "elsewhere", "deep folder", IMAGE)]
        for i, path in enumerate(paths):
            with self.subTest(path=path):
                with vdisk.open(path, "w") as disk:
                    self.assertIs(path, disk.path)
                    disk.write("alpha", f"written through {i}".encode())
        self.assertFalse(os.path.exists(IMAGE))
        self.assertEqual(whole_blocks(b"written through 3") + four_files_contents("alpha")[64:],
                         self.shell_get("alpha", cwd="../elsewhere/deep folder"))

    def test_a_relative_path_stays_with_its_image(self):
        os.mkdir("other")
        self.image(four_files())
        self.image(ImageBuilder(), "other/" + IMAGE)
        with vdisk.open(IMAGE, "w") as disk:
            os.chdir("other")
            disk.delete("alpha")  # still the first image's
            os.chdir("..")
        with vdisk.open("other/" + IMAGE) as other, vdisk.open(IMAGE) as first:
            self.assertEqual([], other.list())
            self.assertEqual(["beta", "gamma", "delta"], [e.name for e in first.list()])

    def test_one_handle_in_many_threads(self):
        self.image()
        failures = []

        def work(disk, k):
            try:
                name = f"thread{k}"
                disk.create(name)
                for round_ in range(20):
                    data = f"{name} round {round_}".encode() * (k + 1)
                    self.assertEqual(len(data), disk.write(name, data))
                    self.assertEqual(whole_blocks(data), disk.read(name, 4032))
                    disk.truncate(name, 0)
                disk.write(name, name.encode())
            except Exception as failure:  # reported by the test's own thread
                failures.append(failure)

        with vdisk.open(IMAGE, "w") as disk:
            threads = [threading.Thread(target=work, args=(disk, k)) for k in range(6)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            self.assertEqual([], failures)
            self.assertEqual(sorted(f"thread{k}" for k in range(6)),
                             sorted(e.name for e in disk.list()))
        for k in range(6):
            self.assertEqual(whole_blocks(f"thread{k}".encode()), self.shell_get(f"thread{k}"))
        self.run_tool("diskcheck", "-n")


# ---- The check -------------------------------------------------------------------

# Damaged images, each a row: what diskcheck finds on it.
DAMAGED = {
    "an entry with another's ufid": lambda: four_files().entry(1, b"beta", 344, b"1"),
    "an allocated block no file lists": lambda: four_files().allocated(90),
    "a listed block whose bit is clear": lambda: four_files().freed(40),
    "an orphan chain": lambda: four_files().slot(further_inode(50), 0, 90).allocated(90),
    "a slot naming block 5": lambda: four_files().slot(further_inode(2), 1, b"05"),
    "an open flag of 7": lambda: four_files().entry(0, b"alpha", 308, b"7"),
    "two files of one name": lambda: four_files().entry(2, b"alpha", 344),
    "a chain that loops": lambda: four_files().link(further_inode(0), further_inode(0)),
    "a bit of the metadata": lambda: four_files().allocated(3),
    "several at once": lambda: (four_files().entry(1, b"beta", 999).allocated(90, 91)
                                .slot(further_inode(60), 0, 92).allocated(92)
                                .entry(3, b"", 362)),
}


def diskcheck_lines(output):
    """The problem lines of diskcheck's output: those before its summary."""
    lines = output.decode("utf-8", "surrogateescape").splitlines()
    ends = [i for i, line in enumerate(lines) if line.startswith(IMAGE + ": ")]
    return lines[:ends[0]], lines[ends[0]:]


class CheckTest(ScratchTest):
    """check() agrees with diskcheck: its problems with diskcheck's lines,
    its repairs with diskcheck's repairs, byte for byte."""

    def test_check_finds_what_diskcheck_n_finds(self):
        for label, build in DAMAGED.items():
            with self.subTest(label):
                self.image(build())
                before = self.image_bytes()
                found = self.run_tool("diskcheck", "-n", check=False)
                self.assertEqual(4, found.returncode, found.stdout)  # problems left
                lines, summary = diskcheck_lines(found.stdout)
                with vdisk.open(IMAGE) as disk:
                    problems, left = disk.check()
                self.assertEqual(lines, [str(p) for p in problems])
                self.assertFalse(any(p.repaired for p in problems))
                self.assertIn(f", {left} problem", summary[0])
                self.assertGreater(left, 0)
                self.assertEqual(before, self.image_bytes())

    def test_repairs_are_diskchecks(self):
        for mode, flag in [("safe", "-p"), ("all", "-y")]:
            for label, build in DAMAGED.items():
                with self.subTest(label, repair=mode):
                    os.makedirs("by-diskcheck", exist_ok=True)
                    self.image(build(), os.path.join("by-diskcheck", IMAGE))
                    repaired = self.run_tool("diskcheck", flag, check=False, cwd="by-diskcheck")
                    lines, summary = diskcheck_lines(repaired.stdout)
                    self.image(build())
                    with vdisk.open(IMAGE, "w") as disk:
                        problems, left = disk.check(mode)
                    self.assertEqual(
                        lines,
                        [f"{p.code} {p.text} ({'repair' if p.repaired else 'left for -y'}: "
                         f"{p.repair})" for p in problems])
                    self.assertIn(f" {sum(p.repaired for p in problems)} repaired", summary[0])
                    self.assertEqual(self.image_bytes(os.path.join("by-diskcheck", IMAGE)),
                                     self.image_bytes(), "another repair than diskcheck's")
                    if mode == "all":
                        self.assertEqual(0, left)
                        self.run_tool("diskcheck", "-n")  # exits 0: sound
                        with vdisk.open(IMAGE) as disk:
                            self.assertEqual(vdisk.CheckResult([], 0), disk.check())

    def test_repairs_with_no_problem_change_nothing(self):
        self.image(four_files())
        with vdisk.open(IMAGE, "w") as disk:
            self.assertEqual(vdisk.CheckResult([], 0), disk.check("all"))
        self.assertEqual(bytes(four_files().image), self.image_bytes())


# ---- Silence ---------------------------------------------------------------------

class SilenceTest(ScratchTest):
    """No call prints anything, on descriptor 1 or 2, whatever it meets."""

    def every_call(self):
        with vdisk.open(IMAGE, "w") as disk:
            disk.create("new")  # the system's own create prints seven lines here
            disk.write("new", b"x" * 300, 10)
            disk.read("new")
            disk.read("new", 10, 100)
            disk.stat("new")
            disk.list()
            disk.space()
            disk.rename("new", "newer")
            disk.truncate("newer", 64)
            disk.truncate("newer", 640)
            disk.delete("newer")
            disk.check()
            disk.check("safe")
            disk.check("all")
            for call in [lambda: disk.read("nosuch"), lambda: disk.delete("nosuch"),
                         lambda: disk.create("alpha"), lambda: disk.write("alpha", b"x", 5000),
                         lambda: disk.create("thirteen_byte"), lambda: disk.truncate("a", -1)]:
                with contextlib.suppress(OSError, ValueError):
                    call()
        with contextlib.suppress(OSError):
            vdisk.open("missing.dat")

    def test_no_call_prints(self):
        self.image(DAMAGED["several at once"]())
        with captured_output() as written:
            self.every_call()
        self.assertEqual([b""], written)

    def test_the_capture_sees_what_the_library_prints(self):
        # The system's own my_files prints its listing through stdio.
        self.image(four_files())
        with captured_output() as written:
            vdisk._lib.my_files()
        self.assertIn(b"1) alpha\n", written[0])


# ---- The demo and the library ------------------------------------------------------

class DemoTest(ScratchTest):
    """python3 -m vdisk IMAGE."""

    def run_demo(self, *args):
        return subprocess.run([sys.executable, "-m", "vdisk", *args], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)

    def test_lists_the_files(self):
        self.image(four_files().entry(5, b"\x1b[31mred", 398))
        done = self.run_demo(IMAGE)
        self.assertEqual((0, b""), (done.returncode, done.stderr))
        self.assertEqual(
            b"entry  ufid  open  size  name\n"
            b"    0   308    no   512  alpha\n"
            b"    1   326   yes   512  beta\n"
            b"    2   344    no   512  gamma\n"
            b"    3   362    no   512  delta\n"
            b"    5   398    no     0  \\x1b[31mred\n"
            b"virtualDisk.dat: 5 files, 1984 bytes free for files (31 blocks), 5 entries free\n",
            done.stdout)

    def test_a_missing_image(self):
        done = self.run_demo("missing.dat")
        self.assertEqual((1, b"", b"vdisk: missing.dat: No such file or directory\n"),
                         (done.returncode, done.stdout, done.stderr))

    def test_a_wrong_command_line(self):
        self.assertEqual(2, self.run_demo().returncode)
        self.assertEqual(2, self.run_demo("a", "b").returncode)

    def test_output_that_cannot_be_written(self):
        self.image(four_files())
        with open("/dev/full", "wb") as full:
            done = subprocess.run([sys.executable, "-m", "vdisk", IMAGE], stdout=full,
                                  stderr=subprocess.PIPE, check=False)
        self.assertEqual((1, b"vdisk: write error: No space left on device\n"),
                         (done.returncode, done.stderr))


class LibraryTest(unittest.TestCase):
    """The library the module loaded."""

    @unittest.skipUnless(os.environ.get("VDISK_LIBRARY_DIR"), "no VDISK_LIBRARY_DIR")
    def test_loads_this_builds_library(self):
        with open("/proc/self/maps") as maps:
            loaded = {os.path.realpath(line.split()[-1]) for line in maps
                      if "libvdisk.so" in line}
        expected = os.path.realpath(os.path.join(os.environ["VDISK_LIBRARY_DIR"],
                                                 "libvdisk.so.0"))
        self.assertEqual({expected}, loaded)


if __name__ == "__main__":
    unittest.main()
