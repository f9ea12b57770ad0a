"""Files on a vdisk image, from Python.

vdisk is a tiny file system that lives inside one ordinary file of 65,536
bytes, a disk image (``virtualDisk.dat`` by the tools' habit, but any path
here). The image is a disk of 64-byte blocks: a bitmap with one bit a block,
a table of ten file entries (a name of at most 12 bytes, the file's ufid and
an open flag), inodes whose block slots list each file's blocks, and the
data blocks. A block slot holds two decimal digits, so only blocks 37 to 99
can belong to a file: all files together hold at most 63 blocks, 4,032
bytes. A file's size is 64 bytes for each of its blocks, so a read gives
whole blocks, zeros past what was written.

This module is a thin layer over the C library ``libvdisk.so.0`` (Debian:
``libvdisk0``), found by the dynamic loader's usual search, through
``ctypes``; it needs nothing outside Python's standard library::

    import vdisk

    with vdisk.open("virtualDisk.dat", "w") as disk:
        disk.create("notes")
        disk.write("notes", b"Hello from Python.\\n")
        print(disk.read("notes"))          # 64 bytes: the text, then zeros
        for entry in disk.list():
            print(entry.name, entry.size)

Each call opens the image for its own length under the image's lock (shared
to read, exclusive to change) and closes it before it returns, so the tools
(``diskshell``, ``diskcheck``), a mount and other programs may use the same
image at the same time and see each change at once. A :class:`Disk` keeps
no descriptor and no data of the image between calls, only its path; one
may serve any number of threads at once. No call prints anything.

A file is named by the bytes of its name, 1 to 12 of them. A name may be
given as ``bytes``, or as ``str``, which is encoded as UTF-8 (with
``surrogateescape``, so that a name read back as ``str`` names the same
bytes).

Failures are exceptions, each an :class:`OSError` with the ``errno`` that
fits, except for arguments no call takes:

==========================  =============================================
what failed                 exception
==========================  =============================================
no file of that name        :class:`FileNotFoundError` (``ENOENT``)
a file of that name         :class:`FileExistsError` (``EEXIST``)
no entry, block or inode    :class:`OSError` with ``ENOSPC``
past byte 4,032             :class:`OSError` with ``EFBIG``
a name over 12 bytes        :class:`OSError` with ``ENAMETOOLONG``
a damaged entry or chain    :class:`DamagedImage`, an :class:`OSError`
                            with ``EIO`` (:meth:`Disk.check` says more)
the image is unusable       :class:`OSError` with the system's ``errno``:
                            :class:`FileNotFoundError` for a missing
                            image, :class:`PermissionError`, ``EIO`` for a
                            file too short to be an image or not a
                            regular file
a change through "r"        :class:`OSError` with ``EROFS``
a bad argument              :class:`ValueError` (an empty new name, a
                            negative size, length or position, a NUL in a
                            name or path, an unknown mode),
                            :class:`TypeError` for the wrong type,
                            :class:`OverflowError` for a number no C
                            ``long`` holds
==========================  =============================================

The ``filename`` of an exception is the file's name on the image, or for a
failure of the image itself the image's path.
"""

import ctypes
import errno as _errno
import operator
import os
import stat
import threading
import weakref
from typing import List, NamedTuple, Optional, Union

__all__ = [
    "BLOCK_SIZE",
    "IMAGE_SIZE",
    "MAX_FILE_SIZE",
    "MAX_NAME_LENGTH",
    "CheckResult",
    "DamagedImage",
    "Disk",
    "Entry",
    "PackError",
    "Problem",
    "Space",
    "Stat",
    "Unpacked",
    "host_name",
    "open",
    "pack",
    "unpack",
]

# The format's figures.
IMAGE_SIZE = 65536  #: bytes of an image
BLOCK_SIZE = 64  #: bytes of a block, and the unit of a file's size
MAX_FILE_SIZE = 4032  #: bytes of the largest file: the 63 blocks a slot can record
MAX_NAME_LENGTH = 12  #: bytes of the longest name

Name = Union[str, bytes]


class DamagedImage(OSError):
    """The entry or the inode chain of a file is damaged, so the call would
    not touch it. An :class:`OSError` with ``errno`` ``EIO``; the image's
    other files stay usable. :meth:`Disk.check` tells what is wrong, and
    ``check("all")`` (or ``diskcheck -y``) repairs it."""


class PackError(ValueError):
    """The files of a folder do not fit an image, so :func:`pack` made
    none. :attr:`problems` holds one line for each problem, as ``mkdisk
    -d`` prints them without the program's name: "DIR/NAME: REASON" for a
    file, "DIR: REASON" for the files as a whole."""

    def __init__(self, problems: List[str]):
        super().__init__("\n".join(problems))
        self.problems = problems


class Entry(NamedTuple):
    """One file, as :meth:`Disk.list` gives it."""

    name: str  #: the name, decoded as UTF-8 with surrogateescape
    raw_name: bytes  #: the name's bytes, as the image holds them
    entry: int  #: its entry in the file table, 0 .. 9
    ufid: int  #: 308 + 18 * entry, the offset of its first inode
    open: bool  #: its open flag reads 1 (the tools' open; the module needs none)
    size: int  #: 64 bytes for each of its blocks


class Stat(NamedTuple):
    """What :meth:`Disk.stat` finds of a file."""

    size: int  #: 64 bytes for each of its blocks
    blocks: int  #: the blocks its slots list
    entry: int  #: its entry in the file table, 0 .. 9
    ufid: int  #: 308 + 18 * entry


class Space(NamedTuple):
    """The free-space report's figures, and what can still be stored."""

    total_blocks: int  #: 1024, as spacereport states it
    free_blocks: int  #: free blocks of the data region, 37 .. 1023
    free_slot_blocks: int  #: free blocks a slot can record, 37 .. 99
    free_bytes: int  #: 64 for each of those: what files can still take
    free_entries: int  #: free entries of the 10
    free_further_inodes: int  #: free inodes of the 100 a chain can grow into


class Problem(NamedTuple):
    """One problem of an image, as diskcheck reports it."""

    code: str  #: "T01", "B03", ...
    text: str  #: the place and what is wrong
    repair: str  #: what a repair changes, or changed
    repaired: bool  #: this call made the repair

    def __str__(self) -> str:
        """The line diskcheck -n prints: "CODE TEXT (repair: REPAIR)"."""
        return f"{self.code} {self.text} (repair: {self.repair})"


class Unpacked(NamedTuple):
    """What :func:`unpack` did: the files it wrote, each as (its name on
    the image, its host file's name), and those it did not, each as (its
    name, why), in entry order."""

    written: List[tuple]
    skipped: List[tuple]


class CheckResult(NamedTuple):
    """What :meth:`Disk.check` found: every problem, in diskcheck's order,
    and how many the image still has."""

    problems: List[Problem]
    left: int  #: 0 when the image is (now) sound


# ---- The C library -----------------------------------------------------------

_VDISK_READ = 0
_VDISK_WRITE = 1

_ENOENT = -1
_EEXIST = -2
_ENOSPC = -3
_EFBIG = -4
_ENAMETOOLONG = -5
_EDAMAGED = -6
_EIO = -7
_EINVAL = -8
_EROFS = -9

_REPAIRS = {None: 0, "safe": 1, "all": 2}

_LONG_MAX = 2 ** (8 * ctypes.sizeof(ctypes.c_long) - 1) - 1


class _CStat(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_long),
        ("blocks", ctypes.c_int),
        ("entry", ctypes.c_int),
        ("ufid", ctypes.c_int),
    ]


class _CEntry(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char * 13),
        ("entry", ctypes.c_int),
        ("ufid", ctypes.c_int),
        ("open", ctypes.c_int),
        ("size", ctypes.c_long),
    ]


class _CSpace(ctypes.Structure):
    _fields_ = [
        ("total_blocks", ctypes.c_int),
        ("free_blocks", ctypes.c_int),
        ("free_slot_blocks", ctypes.c_int),
        ("free_bytes", ctypes.c_long),
        ("free_entries", ctypes.c_int),
        ("free_further_inodes", ctypes.c_int),
    ]


class _CProblem(ctypes.Structure):
    _fields_ = [
        ("code", ctypes.c_char_p),
        ("text", ctypes.c_char_p),
        ("repair", ctypes.c_char_p),
        ("repaired", ctypes.c_int),
    ]


_PROBLEM_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.POINTER(_CProblem), ctypes.c_void_p)


class _CFile(ctypes.Structure):
    _fields_ = [
        ("name", ctypes.c_char_p),
        ("bytes", ctypes.c_char_p),
        ("size", ctypes.c_long),
    ]


_FILE_PROBLEM_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p,
                                          ctypes.c_void_p)


def _load():
    """libvdisk.so.0 with the calls for programs declared, or ImportError."""
    try:
        lib = ctypes.CDLL("libvdisk.so.0", use_errno=True)
    except OSError as error:
        raise ImportError(
            f"vdisk needs libvdisk.so.0 (Debian: libvdisk0), which the dynamic loader "
            f"did not find: {error}"
        ) from error
    handle = ctypes.c_void_p
    name = ctypes.c_char_p
    c_int, c_long, c_void_p = ctypes.c_int, ctypes.c_long, ctypes.c_void_p
    calls = {
        "vdisk_open": (c_int, [name, c_int, ctypes.POINTER(handle)]),
        "vdisk_close": (None, [handle]),
        "vdisk_create": (c_int, [handle, name]),
        "vdisk_delete": (c_int, [handle, name]),
        "vdisk_rename": (c_int, [handle, name, name]),
        "vdisk_truncate": (c_int, [handle, name, c_long]),
        "vdisk_read": (c_long, [handle, name, c_void_p, c_long, c_long]),
        "vdisk_write": (c_long, [handle, name, c_void_p, c_long, c_long]),
        "vdisk_stat": (c_int, [handle, name, ctypes.POINTER(_CStat)]),
        "vdisk_list": (c_int, [handle, ctypes.POINTER(_CEntry), c_int]),
        "vdisk_space": (c_int, [handle, ctypes.POINTER(_CSpace)]),
        "vdisk_check": (c_int, [handle, c_int, _PROBLEM_CALLBACK, c_void_p]),
        "vdisk_make": (c_int, [name, ctypes.POINTER(_CFile), c_int, c_int,
                               _FILE_PROBLEM_CALLBACK, c_void_p]),
        "vdisk_host_name": (c_int, [name, ctypes.c_char_p, c_long]),
        "vdisk_strerror": (ctypes.c_char_p, [c_int]),
    }
    for call, (restype, argtypes) in calls.items():
        try:
            function = getattr(lib, call)
        except AttributeError as error:
            raise ImportError(
                f"vdisk needs libvdisk.so.0 of vdisk 0.2.0 or later, and the one found "
                f"has no {call}"
            ) from error
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


def _strerror(code: int) -> str:
    return _lib.vdisk_strerror(code).decode("utf-8", "replace")


def _error(code: int, filename, filename2=None, path=None) -> Exception:
    """The exception for the failure `code` of a call on the file
    `filename` (and `filename2`), or of the image at `path`."""
    if code == _EIO:
        # errno first: vdisk_strerror is a foreign call too.
        number = ctypes.get_errno() or _errno.EIO
        return OSError(number, _strerror(code), path)
    if code == _EINVAL:
        return ValueError(_strerror(code))
    if code == _EDAMAGED:
        return DamagedImage(_errno.EIO, _strerror(code), filename)
    if code == _EROFS:
        return OSError(_errno.EROFS, _strerror(code), path)
    number = {
        _ENOENT: _errno.ENOENT,
        _EEXIST: _errno.EEXIST,
        _ENOSPC: _errno.ENOSPC,
        _EFBIG: _errno.EFBIG,
        _ENAMETOOLONG: _errno.ENAMETOOLONG,
    }.get(code, _errno.EIO)
    if filename2 is not None:
        return OSError(number, _strerror(code), filename, None, filename2)
    return OSError(number, _strerror(code), filename)


def _name_bytes(name: Name) -> bytes:
    """The bytes of a file's name: bytes as they are, str as UTF-8 with
    surrogateescape. A NUL would cut the name short in C, so it is refused."""
    if isinstance(name, str):
        raw = name.encode("utf-8", "surrogateescape")
    elif isinstance(name, (bytes, bytearray)):
        raw = bytes(name)
    else:
        raise TypeError(f"a file's name is str or bytes, not {type(name).__name__}")
    if b"\0" in raw:
        raise ValueError("embedded null byte in a file's name")
    return raw


def _long(value, what: str) -> int:
    """`value` as an int that a C long holds; a number that none holds
    would wrap in ctypes, so it is refused."""
    number = operator.index(value)
    if not -_LONG_MAX - 1 <= number <= _LONG_MAX:
        raise OverflowError(f"{what} {number} does not fit a C long")
    return number


def _decode(text: bytes) -> str:
    return text.decode("utf-8", "surrogateescape")


# ---- Disks -------------------------------------------------------------------


class Disk:
    """A handle on the image at a path, opened to read ("r") or also to
    change it ("w"); :func:`open` makes one. Usable as a context manager,
    which closes it. The handle holds the path (made absolute when it was
    opened, so a later ``os.chdir`` does not move it to another image) and
    its mode, never a descriptor: each call opens the image anew."""

    def __init__(self, path, mode: str = "r"):
        """Opens the image at `path` (str, bytes or a path-like object) in
        `mode`, "r" or "w": it must be a regular file of at least 65,536
        bytes that the mode may use. OSError when it is not (see the
        module's table), ValueError for another mode."""
        if mode not in ("r", "w"):
            raise ValueError(f"mode must be 'r' or 'w', not {mode!r}")
        self._path = path
        self._mode = mode
        raw = os.fsencode(path)
        if b"\0" in raw:
            raise ValueError("embedded null byte in the image's path")
        if not os.path.isabs(raw):
            # Joined, not normalised: a ".." after a symbolic link keeps
            # its meaning.
            raw = os.path.join(os.getcwdb(), raw)
        self._lock = threading.Lock()
        self._calls = 0  # the foreign calls running on the handle
        self._closed = False
        handle = ctypes.c_void_p()
        code = _lib.vdisk_open(raw, _VDISK_WRITE if mode == "w" else _VDISK_READ,
                               ctypes.byref(handle))
        if code != 0:
            raise _error(code, None, path=path)
        self._handle = handle
        self._free = weakref.finalize(self, _lib.vdisk_close, handle)

    @property
    def path(self):
        """The path as :func:`open` was given it."""
        return self._path

    @property
    def mode(self) -> str:
        """"r" or "w"."""
        return self._mode

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has been called."""
        return self._closed

    def close(self) -> None:
        """Closes the handle; calls on it then raise ValueError. A second
        close does nothing. The image needs no closing: each call has left
        it closed already. A call still running in another thread finishes
        first, and the handle is freed after it."""
        with self._lock:
            self._closed = True
            if self._calls == 0:
                self._free()

    def __enter__(self) -> "Disk":
        return self

    def __exit__(self, *exc_info) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed " if self._closed else ""
        return f"<{state}vdisk.Disk path={self._path!r} mode={self._mode!r}>"

    def _call(self, function, *args):
        """`function` of the C library on this handle and `args`, kept from
        a close until it returns."""
        with self._lock:
            if self._closed:
                raise ValueError("operation on a closed vdisk.Disk")
            self._calls += 1
        try:
            return function(self._handle, *args)
        finally:
            with self._lock:
                self._calls -= 1
                if self._closed and self._calls == 0:
                    self._free()

    def _check(self, code: int, name=None, name2=None) -> int:
        if code < 0:
            raise _error(code, name, name2, self._path)
        return code

    def create(self, name: Name) -> None:
        """Makes the new, empty, closed file `name`. FileExistsError when a
        file has the name, OSError ENOSPC when all ten entries are in use,
        ENAMETOOLONG, ValueError for the empty name."""
        self._check(self._call(_lib.vdisk_create, _name_bytes(name)), name)

    def delete(self, name: Name) -> None:
        """Deletes the file and frees its blocks. FileNotFoundError."""
        self._check(self._call(_lib.vdisk_delete, _name_bytes(name)), name)

    def rename(self, old: Name, new: Name) -> None:
        """Gives the file `old` the name `new`. FileNotFoundError,
        FileExistsError when another file is named `new` (never replaced),
        ENAMETOOLONG, ValueError for an empty `new`."""
        code = self._call(_lib.vdisk_rename, _name_bytes(old), _name_bytes(new))
        self._check(code, old, new)

    def truncate(self, name: Name, size: int) -> None:
        """Gives the file `size` bytes, in whole blocks: a cut frees the
        blocks wholly past `size` and zeroes the rest of the last one kept,
        a grow adds zero blocks. OSError EFBIG past 4,032 bytes, ENOSPC when
        the disk has not the room for the whole grow (nothing changes),
        ValueError for a negative size."""
        raw = _name_bytes(name)
        self._check(self._call(_lib.vdisk_truncate, raw, _long(size, "size")), name)

    def read(self, name: Name, length: Optional[int] = None, position: int = 0) -> bytes:
        """Up to `length` bytes of the file from byte `position`; the whole
        file from there when `length` is None. Fewer at the end of the
        file, b"" at or past it. The file is whole blocks: what was never
        written reads as zeros. FileNotFoundError, DamagedImage, ValueError
        for a negative length or position."""
        raw = _name_bytes(name)
        position = _long(position, "position")
        length = MAX_FILE_SIZE if length is None else _long(length, "length")
        # No file holds more than MAX_FILE_SIZE bytes: the buffer need not.
        buffer = ctypes.create_string_buffer(max(0, min(length, MAX_FILE_SIZE)))
        count = self._check(self._call(_lib.vdisk_read, raw, buffer, length, position), name)
        return buffer.raw[:count]

    def write(self, name: Name, data, position: int = 0) -> int:
        """Writes the bytes of `data` (any bytes-like object) at byte
        `position` of the file, taking new blocks and inodes as needed (a
        gap before `position` becomes zeros); the file need not be open.
        The count of bytes written: fewer than len(data) when the disk ran
        out of room part way, or when the bytes would pass the end of the
        largest file (the file keeps those written). OSError ENOSPC when
        not one byte could be stored, EFBIG for a position at or past
        4,032 (nothing changes either way); FileNotFoundError,
        DamagedImage."""
        raw = _name_bytes(name)
        position = _long(position, "position")
        if isinstance(data, bytes):
            payload = data
        else:
            with memoryview(data) as view:  # TypeError for str and ints
                payload = view.tobytes()
        code = self._call(_lib.vdisk_write, raw, payload, len(payload), position)
        return self._check(code, name)

    def stat(self, name: Name) -> Stat:
        """The file's size, blocks, entry and ufid. FileNotFoundError,
        DamagedImage."""
        found = _CStat()
        self._check(self._call(_lib.vdisk_stat, _name_bytes(name), ctypes.byref(found)), name)
        return Stat(found.size, found.blocks, found.entry, found.ufid)

    def list(self) -> List[Entry]:
        """The files, in entry order."""
        capacity = 10
        while True:
            entries = (_CEntry * capacity)()
            count = self._check(self._call(_lib.vdisk_list, entries, capacity))
            if count <= capacity:
                break
            capacity = count  # only if a table could hold more than ten
        return [
            Entry(_decode(e.name), e.name, e.entry, e.ufid, e.open == 1, e.size)
            for e in entries[:count]
        ]

    def space(self) -> Space:
        """The free-space report's figures, as spacereport and diskshell's
        df give them."""
        found = _CSpace()
        self._check(self._call(_lib.vdisk_space, ctypes.byref(found)))
        return Space(found.total_blocks, found.free_blocks, found.free_slot_blocks,
                     found.free_bytes, found.free_entries, found.free_further_inodes)

    def check(self, repair: Optional[str] = None) -> CheckResult:
        """Checks the image as diskcheck does: with `repair` None it changes
        nothing (diskcheck -n); "safe" repairs what is safe without a person
        (diskcheck -p), "all" every problem, keeping the data files and
        orphans hold (diskcheck -y); both need mode "w" (else OSError
        EROFS). Every problem found or repair made, in diskcheck's order,
        and the number of problems left."""
        if repair not in _REPAIRS:
            raise ValueError(f"repair must be None, 'safe' or 'all', not {repair!r}")
        problems: List[Problem] = []
        failures: List[BaseException] = []

        def told(problem, _context):
            # An exception must not cross into C, where ctypes would print it.
            try:
                p = problem.contents
                problems.append(Problem(_decode(p.code), _decode(p.text), _decode(p.repair),
                                        p.repaired == 1))
            except BaseException as failure:
                failures.append(failure)

        callback = _PROBLEM_CALLBACK(told)
        code = self._call(_lib.vdisk_check, _REPAIRS[repair], callback, None)
        if failures:
            raise failures[0]
        left = self._check(code)
        return CheckResult(problems, left)


def open(path, mode: str = "r") -> Disk:
    """Opens the vdisk image at `path` to read ("r") or also to change it
    ("w"): a :class:`Disk`, best used as ``with vdisk.open(path) as disk:``.
    OSError when the image cannot be used (FileNotFoundError for a missing
    one), ValueError for another mode."""
    return Disk(path, mode)


# ---- Images from a folder and back -------------------------------------------

# One byte past the largest file is enough to refuse a host file.
_READ_LIMIT = MAX_FILE_SIZE + 1


def _host_file(folder: bytes, name: bytes):
    """The bytes of the host file `name` of `folder`, up to _READ_LIMIT of
    them, or the reason it cannot be put on an image, as mkdisk words it."""
    path = os.path.join(folder, name)
    try:
        info = os.lstat(path)
    except OSError as error:
        return None, error.strerror
    if stat.S_ISDIR(info.st_mode):
        return None, "a folder, not a regular file"
    if stat.S_ISLNK(info.st_mode):
        return None, "a symbolic link, not a regular file"
    if not stat.S_ISREG(info.st_mode):
        return None, "not a regular file"
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        return None, error.strerror
    try:
        chunks = []
        left = _READ_LIMIT
        while left > 0:
            chunk = os.read(fd, left)
            if not chunk:
                break
            chunks.append(chunk)
            left -= len(chunk)
        return b"".join(chunks), None
    except OSError as error:
        return None, error.strerror
    finally:
        os.close(fd)


def pack(folder, image, replace: bool = False) -> List[str]:
    """Makes the file `image` a new vdisk image holding every file of
    `folder`, as ``mkdisk -d`` does: in the byte order of their names, each
    put as diskshell's put puts it, so the same folder always gives the same
    bytes. Everything is checked before the image is made: PackError, with
    every problem, when the folder holds anything but regular files that
    can be read, more than ten, a name of more than 12 bytes, a file of
    more than 4,032 bytes, or more than 63 blocks of 64 bytes in all.
    FileExistsError when `image` is there and `replace` is false (with it,
    an existing image is written in place, as ``mkdisk -f`` does); OSError
    for a folder or an image that cannot be used. The names put, as str."""
    shown = os.fsdecode(folder)
    raw_folder = os.fsencode(folder)
    raw_image = os.fsencode(image)
    if b"\0" in raw_folder or b"\0" in raw_image:
        raise ValueError("embedded null byte in a path")
    with os.scandir(raw_folder) as entries:
        names = sorted(entry.name for entry in entries)  # bytes: byte order
    problems = []  # (the name or None, the line), in mkdisk's order
    files = []
    for name in names:
        data, reason = _host_file(raw_folder, name)
        if reason is not None:
            problems.append((name, f"{shown}/{_decode(name)}: {reason}"))
        else:
            files.append((name, data))

    def told(name, reason, _context):
        # No exception may cross into C.
        try:
            line = (f"{shown}/{_decode(name)}: " if name is not None else f"{shown}: ")
            problems.append((name, line + _decode(reason)))
        except BaseException:  # pragma: no cover - only a MemoryError
            pass

    c_files = (_CFile * max(len(files), 1))()
    for k, (name, data) in enumerate(files):
        c_files[k] = _CFile(name, data, len(data))
    callback = _FILE_PROBLEM_CALLBACK(told)
    # With a problem of a host file no image is made: the library only
    # checks the others (a null path), for the lines.
    code = _lib.vdisk_make(None if problems else raw_image, c_files, len(files),
                           1 if replace else 0, callback, None)
    if problems:
        # A file's problems in the order of the names, those of the whole
        # after them, as mkdisk prints them.
        problems.sort(key=lambda problem: (problem[0] is None, problem[0] or b""))
        raise PackError([line for _, line in problems])
    if code == _EEXIST:
        raise FileExistsError(_errno.EEXIST, "an image is there already", image)
    if code < 0:
        raise _error(code, None, path=image)
    return [_decode(name) for name, _ in files]


def host_name(name: Name) -> str:
    """The name the file `name` has as a host file, as the mount shows it
    and :func:`unpack` writes it: its bytes as they are, but '/', '\\' and
    every byte that is not printable ASCII written \\xHH, the empty name
    \\x00, and "." and ".." wholly escaped."""
    out = ctypes.create_string_buffer(4 * MAX_NAME_LENGTH + 1)
    code = _lib.vdisk_host_name(_name_bytes(name), out, len(out))
    if code < 0:
        raise _error(code, name)
    return out.value.decode("ascii")


def _trimmed(data: bytes) -> bytes:
    """`data` without the zeros at the end of its last block."""
    last_block = (len(data) - 1) // BLOCK_SIZE * BLOCK_SIZE if data else 0
    end = len(data)
    while end > last_block and data[end - 1] == 0:
        end -= 1
    return data[:end]


def unpack(image, folder, replace: bool = False, trim: bool = False) -> Unpacked:
    """Writes every file of the vdisk image `image` into `folder` (made
    when missing), as diskshell's ``unpack`` does: each as a host file of
    its :func:`host_name`, its bytes as a read gives them, whole blocks, or
    with `trim` without the zeros that end its last block (a file's own
    last zeros too). A second file of one host name and a file whose entry
    or chain is damaged are not written, and are named in the result. No
    host file is replaced without `replace`: when one is there,
    FileExistsError and nothing is written. The image is only read."""
    raw_folder = os.fsencode(folder)
    written, skipped, wanted = [], [], []
    with open(image, "r") as disk:
        hosts = set()
        for entry in disk.list():
            host = host_name(entry.raw_name)
            if host in hosts:
                skipped.append((entry.name, f"a second file named {host}"))
                continue
            hosts.add(host)
            try:
                data = disk.read(entry.raw_name)
            except DamagedImage as damaged:
                skipped.append((entry.name, damaged.strerror))
                continue
            wanted.append((entry.name, host, _trimmed(data) if trim else data))
    os.makedirs(raw_folder, exist_ok=True)
    if not replace:
        for _, host, _ in wanted:
            path = os.path.join(raw_folder, os.fsencode(host))
            if os.path.lexists(path):
                raise FileExistsError(_errno.EEXIST, "a host file is there (replace=True "
                                      "replaces it)", os.fsdecode(path))
    flags = os.O_WRONLY | os.O_CREAT | os.O_CLOEXEC | os.O_NOFOLLOW
    flags |= os.O_TRUNC if replace else os.O_EXCL
    for name, host, data in wanted:
        fd = os.open(os.path.join(raw_folder, os.fsencode(host)), flags, 0o666)
        try:
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
        finally:
            os.close(fd)
        written.append((name, host))
    return Unpacked(written, skipped)
