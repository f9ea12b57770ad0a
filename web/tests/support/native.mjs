// The native programs of the default build, which the page must match: each
// run in a scratch folder of its own, with its own virtualDisk.dat; and the
// parsers of what diskshell prints (map, entry, chain, ls, trace), which
// the tests compare the page's drawing with.
import { spawnSync } from 'node:child_process';
import {
  closeSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readFileSync,
  readdirSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { diskcheckPath, diskshellPath, mkdiskPath, powerCutImagesPath } from './paths.mjs';

export const kImageSize = 65536;
export const kBlockSize = 64;
export const kLastBlock = 1023;
export const kEntryCount = 10;

// Fails with what to build when the native programs are missing.
export function requireNative() {
  for (const program of [diskshellPath, mkdiskPath, diskcheckPath, powerCutImagesPath]) {
    if (!existsSync(program)) {
      throw new Error(`${program} is missing: run cmake --workflow --preset default`);
    }
  }
}

// Runs `program` with `args` in `folder`; standard output and standard
// error go to one file, as 2>&1 does, so their lines keep their order.
// `streams` 'out' or 'err' keeps only that one. Returns { status, text }.
function run(folder, program, args, streams = 'both') {
  const log = path.join(folder, 'output.txt');
  const fd = openSync(log, 'w');
  const devNull = openSync('/dev/null', 'w');
  let result;
  try {
    result = spawnSync(program, args, {
      cwd: folder,
      stdio: ['ignore', streams === 'err' ? devNull : fd, streams === 'out' ? devNull : fd],
      timeout: 60_000,
    });
  } finally {
    closeSync(fd);
    closeSync(devNull);
  }
  if (result.error) {
    throw result.error;
  }
  return { status: result.status, text: readFileSync(log, 'latin1') };
}

// A scratch folder holding one image: the empty one mkdisk makes, or `image`.
export class Scratch {
  constructor(image) {
    this.folder = mkdtempSync(path.join(os.tmpdir(), 'vdisk-web-'));
    if (image) {
      this.setImage(image);
    } else {
      const made = run(this.folder, mkdiskPath, []);
      if (made.status !== 0) {
        throw new Error(`mkdisk failed: ${made.text}`);
      }
    }
  }

  get imagePath() {
    return path.join(this.folder, 'virtualDisk.dat');
  }

  image() {
    return readFileSync(this.imagePath);
  }

  setImage(bytes) {
    writeFileSync(this.imagePath, bytes);
  }

  // diskshell ARGS here; { status, text } as run() gives them.
  diskshell(args, streams) {
    return run(this.folder, diskshellPath, args, streams);
  }

  // diskcheck ARGS here; { status, text }.
  diskcheck(args, streams) {
    return run(this.folder, diskcheckPath, args, streams);
  }

  // `diskshell -w [-k] -f script.txt` of `lines`: { status, text }.
  script(lines, { keepGoing = false, streams } = {}) {
    writeFileSync(path.join(this.folder, 'script.txt'), lines.map((l) => `${l}\n`).join(''));
    return this.diskshell(['-w', ...(keepGoing ? ['-k'] : []), '-f', 'script.txt'], streams);
  }

  remove() {
    rmSync(this.folder, { recursive: true, force: true });
  }
}

// Runs `body(scratch)` in a new scratch folder, removed afterwards.
export function inScratch(image, body) {
  const scratch = new Scratch(image);
  try {
    return body(scratch);
  } finally {
    scratch.remove();
  }
}

// `mkdisk -d dropped -i packed.dat` of a folder `dropped` that holds
// `files` ([{ name, bytes }]): { status, text, image } (null when none was
// made).
export function nativePack(files) {
  return inScratch(null, (s) => {
    const folder = path.join(s.folder, 'dropped');
    mkdirSync(folder);
    for (const f of files) {
      writeFileSync(path.join(folder, f.name), f.bytes);
    }
    const made = run(s.folder, mkdiskPath, ['-d', 'dropped', '-i', 'packed.dat']);
    const packed = path.join(s.folder, 'packed.dat');
    return { ...made, image: existsSync(packed) ? readFileSync(packed) : null };
  });
}

// The empty image, as mkdisk makes it.
export function emptyImage() {
  return inScratch(null, (s) => s.image());
}

// The lines of text, without the newline that ends the last.
export function linesOf(text) {
  const lines = text.split('\n');
  if (lines.at(-1) === '') {
    lines.pop();
  }
  return lines;
}

// What `diskshell -w [-k] -f script.txt` does for `lines` on `image` (the
// empty image when null): the transcript with both streams as 2>&1 keeps
// them, each stream alone, the status and the image left.
export function nativeScript(lines, { image = null, keepGoing = false } = {}) {
  const both = inScratch(image, (s) => ({ ...s.script(lines, { keepGoing }), image: s.image() }));
  const out = inScratch(image, (s) => s.script(lines, { keepGoing, streams: 'out' }));
  const err = inScratch(image, (s) => s.script(lines, { keepGoing, streams: 'err' }));
  return {
    status: both.status,
    lines: linesOf(both.text),
    outLines: linesOf(out.text),
    errLines: linesOf(err.text),
    image: both.image,
  };
}

// The image after each of `lines`, each run by a diskshell of its own on
// what the one before left: states[0] is `image` (or the empty image),
// states[k] the image after line k. Also each line's exit status.
export function nativeStates(lines, { image = null } = {}) {
  return inScratch(image, (s) => {
    const states = [s.image()];
    const statuses = [];
    for (const line of lines) {
      statuses.push(s.diskshell(['-w', '-c', line]).status);
      states.push(s.image());
    }
    return { states, statuses };
  });
}

// The transfers that `line` makes on `image`, as `trace on` shows them:
// [{ write, offset, size }] in order.
export function nativeTransfers(image, line) {
  return inScratch(image, (s) => {
    const { text } = s.diskshell(['-w', '-c', 'trace on', '-c', line], 'err');
    return linesOf(text)
      .map((l) => /^trace: (read|write) +(\d+) +(\d+) /.exec(l))
      .filter(Boolean)
      .map((m) => ({ write: m[1] === 'write', offset: Number(m[2]), size: Number(m[3]) }));
  });
}

// map's characters, one a block from block 1 to 1023. A run of rows whose
// blocks are all free beyond what a slot records is one line of the map,
// "- blocks FIRST-LAST, all free: ...".
export function parseMap(text) {
  const symbols = new Array(kLastBlock + 1).fill(undefined);
  for (const line of linesOf(text)) {
    if (line.startsWith('key:')) {
      break;
    }
    const row = /^ *(\d+) (.*)$/.exec(line);
    if (!row) {
      continue;
    }
    const run = /^(\S) blocks (\d+)-(\d+), all free/.exec(row[2]);
    if (run) {
      for (let block = Number(run[2]); block <= Number(run[3]); ++block) {
        symbols[block] = run[1];
      }
    } else {
      [...row[2].replaceAll(' ', '')].forEach((c, k) => {
        symbols[Number(row[1]) + k] = c;
      });
    }
  }
  const map = symbols.slice(1).join('');
  if (map.length !== kLastBlock || symbols.slice(1).includes(undefined)) {
    throw new Error(`a map without every block:\n${text}`);
  }
  return map;
}

// `entry I`: { inUse, damaged, name, ufid, open } as it prints them (the
// name as between its quotes, the numbers as the fields read).
export function parseEntry(text) {
  const lines = linesOf(text);
  const head = /^entry \d+, bytes \d+-\d+: (.*)$/.exec(lines[0]);
  const field = (label) => {
    const line = lines.find((l) => l.trimStart().startsWith(label));
    return /^\s*\S+ \S+\s+\d+-\d+\s+(.*)$/.exec(line)[1];
  };
  const name = /^"(.*)"/.exec(field('name field'))[1];
  const ufid = /^(-?\d+)/.exec(field('ufid field'))[1];
  const open = /^(-?\d+)/.exec(field('open flag'))[1];
  return {
    inUse: head[1].startsWith('in use'),
    damaged: head[1].includes('damaged'),
    name,
    ufid,
    open,
  };
}

// `chain I`: its inodes in order, [{ inode, slots: seven of '-' or a number }].
export function parseChain(text) {
  return linesOf(text)
    .map((l) => /^\s*inode (\d+): (.*?)\s+link -?\d+/.exec(l))
    .filter(Boolean)
    .map((m) => ({ inode: Number(m[1]), slots: m[2].trim().split(/\s+/) }));
}

// `ls`: the names of the files in use, in the order it lists them.
export function parseLs(text) {
  return linesOf(text)
    .map((l) => /^\d+\) (.*)$/.exec(l))
    .filter(Boolean)
    .map((m) => m[1]);
}

// What the native diskshell says of `image`: map's characters, each
// entry, each in-use entry's chain and ls's names.
export function nativeViews(image) {
  return inScratch(image, (s) => {
    const ask = (command) => {
      const { status, text } = s.diskshell(['-c', command], 'out');
      if (status !== 0) {
        throw new Error(`diskshell -c '${command}' failed`);
      }
      return text;
    };
    const entries = [];
    const chains = new Map();
    for (let i = 0; i < kEntryCount; ++i) {
      entries.push(parseEntry(ask(`entry ${i}`)));
      if (entries[i].inUse) {
        chains.set(i, parseChain(ask(`chain ${i}`)));
      }
    }
    return { map: parseMap(ask('map')), entries, chains, ls: parseLs(ask('ls')) };
  });
}

// What `diskcheck FLAG` (-n, -p or -y) prints of `image` and the image it
// leaves: { status, lines, image }.
export function nativeCheck(image, flag) {
  return inScratch(image, (s) => {
    const { status, text } = s.diskcheck([flag], 'out');
    return { status, lines: linesOf(text), image: s.image() };
  });
}

// The transfers that `line` makes on `image` as `trace transfers` lists
// them: [{ write, offset, size }] in order.
export function nativeFileTransfers(image, line) {
  return inScratch(image, (s) => {
    const { text } = s.diskshell(['-w', '-c', 'trace transfers', '-c', line], 'err');
    return linesOf(text)
      .map((l) => /^transfer: (read|write) +(\d+) +(\d+) /.exec(l))
      .filter(Boolean)
      .map((m) => ({ write: m[1] === 'write', offset: Number(m[2]), size: Number(m[3]) }));
  });
}

// What a power cut during `line` on `image` leaves, as power_cut_images
// reads it back from the file: the transfers with the bytes of each write
// ([{ write, offset, size, bytes }]), the image after each write k
// (cuts[k], cuts[0] the image before) and the torn ones ([{ write, keep,
// image }]: write `write` landed its first `keep` bytes).
export function nativeCuts(image, line) {
  return inScratch(image, (s) => {
    const ran = run(s.folder, powerCutImagesPath, [s.folder, line]);
    if (ran.status === 2) {
      throw new Error(`power_cut_images failed: ${ran.text}`);
    }
    const transfers = linesOf(readFileSync(path.join(s.folder, 'transfers.txt'), 'latin1')).map(
      (l) => {
        const [kind, offset, size, hex] = l.split(' ');
        return {
          write: kind === 'write',
          offset: Number(offset),
          size: Number(size),
          bytes: kind === 'write' ? [...Buffer.from(hex, 'hex')] : null,
        };
      },
    );
    const cuts = [];
    const torn = [];
    for (const name of readdirSync(s.folder)) {
      let m;
      if ((m = /^cut-(\d+)\.dat$/.exec(name))) {
        cuts[Number(m[1])] = readFileSync(path.join(s.folder, name));
      } else if ((m = /^torn-(\d+)-(\d+)\.dat$/.exec(name))) {
        torn.push({
          write: Number(m[1]),
          keep: Number(m[2]),
          image: readFileSync(path.join(s.folder, name)),
        });
      }
    }
    torn.sort((a, b) => a.write - b.write || a.keep - b.keep);
    return { status: ran.status, transfers, cuts, torn };
  });
}
