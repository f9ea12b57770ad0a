// The page in a real browser: Debian's Chromium, headless, one for the
// whole run, on the built page served by a static server of our own (and
// once from file://). Every expectation comes from the native programs of
// the default build run on the same image: the console must print what
// `diskshell -f` prints, the image must be the native run's image byte for
// byte, and the grid, the table and the chains must read as map, entry and
// chain read that image. Each test also fails on any console error,
// exception or failed request of its page.
//
//   cmake --workflow --preset default && cmake --workflow --preset web
//   cd web/tests && npm ci && node --test
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, statSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';

import { launch, newSession } from './support/browser.mjs';
import {
  emptyImage,
  inScratch,
  kBlockSize,
  kImageSize,
  linesOf,
  nativeCheck,
  nativeCuts,
  nativeFileTransfers,
  nativePack,
  nativeScript,
  nativeStates,
  nativeTransfers,
  nativeViews,
  requireNative,
} from './support/native.mjs';
import {
  byteView,
  chains,
  consoleLines,
  download,
  drop,
  dropFiles,
  echoedCommands,
  gridBlocks,
  gridSymbols,
  listedTransfers,
  pageImage,
  ready,
  run,
  tableRows,
  timelineSteps,
  typeLine,
  typeScript,
  upload,
  uploadFiles,
} from './support/page.mjs';
import { checkShotPath, labShotPath, pageDir, screenshotPath } from './support/paths.mjs';
import { serve } from './support/server.mjs';

// A session at the console with no failing command: every file command,
// the views, a file that grows a further inode and one deleted. (help,
// which in the page describes the page's console, has a test of its own.)
const kScript = [
  'create notes',
  'open notes',
  'write 308 0 "Notes on the disk: 64 bytes a block, ten files, 110 inodes."',
  'write 308 448 "past seven blocks the chain takes a further inode"',
  'size 308',
  'read 308 64 448',
  'create todo',
  'open todo',
  'write 326 0 "buy milk"',
  'ls',
  'df',
  'chain 0',
  'map',
  'close 326',
  'delete todo',
  'entry 1',
  'whatis 2368',
  'owner 45',
  'nfree',
];

// Bytes of a field of `size` as diskshell's words write them: `text`,
// then NUL bytes.
const field = (text, size) => text + '\\0'.repeat(size - text.length);
// A file table's entry, 18 bytes: the name, the ufid field, the open flag.
const entry = (name, ufid, open) => field(name, 12) + field(ufid, 4) + field(open, 2);

// Three files in use, then damage written over the metadata: block 6
// (bytes 320 .. 383) with inode 326's first slot naming block 37 as inode
// 308's does (a block listed twice, and beta's own block 39 listed by
// none); block 3 (bytes 128 .. 191) with entry 2's ufid field naming inode
// 362 instead of its own 344 (a damaged entry); block 60 allocated with no
// file, block 38 listed but free, block 500 allocated beyond what a slot
// records (which breaks map's run of free rows in two).
const kDamaging = [
  'create alpha',
  'open alpha',
  'write 308 0 "The first file: these bytes fill block 37 and spill into block 38, the next one."',
  'create beta',
  'open beta',
  'write 326 0 beta',
  'create gamma',
  `writeblock 6 ${'\\x00'.repeat(6)}37`,
  `writeblock 3 ${entry('alpha', '308', '1')}${entry('beta', '326', '1')}${entry('gamma', '362', '0')}`,
  'setb 60',
  'freeb 38',
  'setb 500',
];

// Lines that fail, each in its own way, among lines that succeed.
const kFailing = [
  'ls',
  'open nosuch',
  'frobnicate 3',
  'create only',
  'write 999 0 x',
  'size 308',
  'block 2000',
  'read 326 10',
  'setb 0',
  'chain 10',
  'df',
];

// A bound on each test, so that a page that never answers fails the run
// rather than holding it.
const kLimit = { timeout: 120_000 };

let server;
let browser;

before(async () => {
  requireNative();
  const pageJs = path.join(pageDir, 'page.js');
  if (!existsSync(pageJs) || statSync(pageJs).size === 0) {
    throw new Error(`${pageDir} holds no page: run cmake --workflow --preset web`);
  }
  server = await serve(pageDir);
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Opens the page (from the server unless `url` says otherwise) in a new
// context, runs body(page, session) and then fails on any problem the page
// had, console errors and failed requests included.
async function withPage(body, { url = server.url, viewport } = {}) {
  const session = await newSession(browser, { viewport });
  try {
    await session.page.goto(url);
    await ready(session.page);
    try {
      await body(session.page, session);
    } catch (error) {
      if (session.problems.length > 0) {
        error.message += `\nthe page's problems:\n  ${session.problems.join('\n  ')}`;
      }
      throw error;
    }
    assert.deepEqual(session.problems, [], 'the page had problems');
  } finally {
    await session.close();
  }
}

// Fails unless `actual` is `expected` byte for byte, naming the first bytes
// that differ and what they are.
function assertSameImage(actual, expected, what = 'the image') {
  assert.equal(actual.length, expected.length, `${what}: ${actual.length} bytes`);
  const differ = [];
  for (let i = 0; i < expected.length; ++i) {
    if (actual[i] !== expected[i]) {
      differ.push(i);
    }
  }
  const shown = differ
    .slice(0, 8)
    .map(
      (i) =>
        `byte ${i} (block ${Math.floor(i / kBlockSize) + 1}): ${actual[i]}, not ${expected[i]}`,
    );
  assert.deepEqual(shown, [], `${what} differs in ${differ.length} bytes`);
}

// Runs each line through vdiskPage.run, failing on a line that fails.
async function runAll(page, lines) {
  for (const line of lines) {
    assert.equal(await run(page, line), true, `'${line}' failed on the page`);
  }
}

// The map's rows of 32, numbered as map numbers them, for diffs that show
// where two pictures differ.
function rows(symbols) {
  const out = [];
  for (let i = 0; i < symbols.length; i += 32) {
    out.push(`${String(i + 1).padStart(4)} ${symbols.slice(i, i + 32)}`);
  }
  return out;
}

// Waits until the console's last line is `text`.
async function lastLineIs(page, text) {
  await page
    .waitForFunction(
      (t) => [...document.querySelectorAll('#console-output .line')].at(-1)?.textContent === t,
      text,
      { timeout: 5_000 },
    )
    .catch(() => undefined);
  const lines = await consoleLines(page);
  assert.equal(lines.at(-1)?.text, text);
}

// Waits until the page holds `bytes` as its image (an upload is read
// asynchronously), then compares them.
async function imageBecomes(page, bytes, what) {
  await page
    .waitForFunction(
      (expected) => {
        const image = window.vdiskPage.image();
        return image.length === expected.length && image.every((b, i) => b === expected[i]);
      },
      Array.from(bytes),
      { timeout: 5_000 },
    )
    .catch(() => undefined);
  assertSameImage(await pageImage(page), bytes, what);
}

// The grid, the table and the chains against native map, entry and chain
// for `image`, which the page holds.
async function assertDrawing(page, image) {
  const native = nativeViews(image);
  const blocks = (await gridBlocks(page)).map((b) => b.block);
  assert.deepEqual(
    [...blocks].sort((a, b) => a - b),
    Array.from({ length: 1023 }, (_, k) => k + 1),
    'the grid has blocks 1 .. 1023, once each',
  );
  assert.deepEqual(rows(await gridSymbols(page)), rows(native.map), "the grid's data-symbol");

  // A cell may add a word to the field's value ("1 (open)", "362
  // (damaged)"), and a free entry's empty name may read as a note
  // ("(free)"); the value itself must be the field's.
  const cell = (text, value) =>
    text !== undefined &&
    (text === value || text.startsWith(`${value} `) || (value === '' && /^\(.*\)$/.test(text)));
  const table = await tableRows(page);
  assert.deepEqual(
    table.map((row) => row.entry),
    Array.from({ length: native.entries.length }, (_, i) => i),
    'the table has a row for each entry, in order',
  );
  const wrong = [];
  for (const [i, e] of native.entries.entries()) {
    const row = table[i];
    const name = row.name?.replace(/^"(.*)"$/, '$1');
    if (!cell(name, e.name) || !cell(row.ufid, e.ufid) || !cell(row.open, e.open)) {
      wrong.push(
        `entry ${i}: the page shows ${JSON.stringify(row)}, entry ${i} prints ${JSON.stringify(e)}`,
      );
    }
  }
  assert.deepEqual(wrong, [], 'the file table, as entry 0 .. 9 print it');
  assert.deepEqual(
    table
      .filter((_, i) => native.entries[i].inUse)
      .map((row) => row.name.replace(/^"(.*)"$/, '$1')),
    native.ls,
    "the table's files in use are ls's",
  );

  assert.deepEqual(
    await chains(page),
    [...native.chains].map(([entry, inodes]) => ({ entry, inodes })),
    'the chains, as chain I prints them for each entry in use',
  );
}

describe('the page', () => {
  it('loads and becomes ready with no console error and no failed request', kLimit, async () => {
    await withPage(async (page) => {
      await page.waitForLoadState('networkidle');
      assert.notEqual(await page.title(), '', 'the page has a title');
      assert.equal((await gridBlocks(page)).length, 1023, 'the first image is drawn');
    });
  });
});

describe('the console', () => {
  it(
    'typing a script shows what native diskshell -f prints, and the download is its image',
    kLimit,
    async () => {
      const native = nativeScript(kScript);
      assert.equal(native.status, 0, 'the script runs natively without a failure');
      await withPage(async (page) => {
        await typeScript(page, kScript, native.lines.length);
        const lines = await consoleLines(page);
        assert.deepEqual(
          lines.map((l) => l.text),
          native.lines,
        );
        assert.deepEqual(
          lines.filter((l) => l.kind === 'echo').map((l) => l.text),
          kScript.map((l) => `diskshell> ${l}`),
          'the echoes',
        );
        assert.deepEqual(
          lines.filter((l) => l.kind === 'out').map((l) => l.text),
          native.outLines.filter((l) => !l.startsWith('diskshell> ')),
          'the lines of standard output',
        );
        assert.deepEqual(
          lines.filter((l) => l.kind === 'err'),
          [],
          'no error lines',
        );

        const file = await download(page);
        assert.equal(file.name, 'virtualDisk.dat');
        assertSameImage(file.bytes, native.image, 'the downloaded image');
        assertSameImage(await pageImage(page), native.image, 'vdiskPage.image()');
      });
    },
  );

  it(
    'a failing line prints its error line, without the place, and run() answers false',
    kLimit,
    async () => {
      const native = nativeScript(kFailing, { keepGoing: true });
      const { statuses } = nativeStates(kFailing);
      assert.ok(statuses.some((s) => s !== 0) && statuses.some((s) => s === 0));
      // Native error lines name the script's line; the page's name none.
      const placeless = (line) => line.replace(/^diskshell: script\.txt:\d+: /, 'diskshell: ');
      await withPage(async (page) => {
        const answers = [];
        for (const line of kFailing) {
          answers.push(await run(page, line));
        }
        assert.deepEqual(
          answers,
          statuses.map((s) => s === 0),
          'which lines succeed',
        );
        const lines = await consoleLines(page);
        assert.deepEqual(
          lines.map((l) => l.text),
          native.lines.map(placeless),
        );
        assert.deepEqual(
          lines.filter((l) => l.kind === 'err').map((l) => l.text),
          native.errLines.map(placeless),
          'the error lines are those of standard error',
        );
        assertSameImage(await pageImage(page), native.image);
      });
    },
  );
});

describe('the drawing matches map, entry and chain', () => {
  // Each with the map's characters its image must show natively and the
  // entries the native entry command calls damaged, so that a change of
  // the script cannot leave the case without what it is for.
  const cases = [
    { name: 'after the script', lines: kScript, shows: 'A#.-', damaged: [] },
    {
      name: 'with a damaged entry, a block listed twice and blocks of each trouble',
      lines: kDamaging,
      shows: '*+!',
      damaged: [2],
    },
  ];
  for (const { name, lines, shows, damaged } of cases) {
    it(name, kLimit, async () => {
      const native = nativeScript(lines);
      assert.equal(native.status, 0);
      const views = nativeViews(native.image);
      for (const symbol of shows) {
        assert.ok(views.map.includes(symbol), `the native map shows ${symbol}`);
      }
      assert.deepEqual(
        views.entries.flatMap((e, i) => (e.damaged ? [i] : [])),
        damaged,
        'the damaged entries',
      );
      await withPage(async (page) => {
        await runAll(page, lines);
        assertSameImage(await pageImage(page), native.image);
        await assertDrawing(page, native.image);
      });
    });
  }
});

describe('the byte view', () => {
  // A file's first block, the block of its further inode's data, the
  // bitmap, the file table, the inodes, the last block a slot records, a
  // block beyond and the last.
  const kBlocks = [37, 44, 1, 3, 6, 99, 500, 1023];
  it(`clicking a block shows its bytes: blocks ${kBlocks.join(', ')}`, kLimit, async () => {
    const native = nativeScript(kScript);
    await withPage(async (page) => {
      await runAll(page, kScript);
      for (const block of kBlocks) {
        if (block > 99 && !(await page.isVisible(`#grid [data-block="${block}"]`))) {
          await page.click('#grid .band'); // the band of blocks 100-1023 unfolds
        }
        await page.click(`#grid [data-block="${block}"]`);
        const view = await byteView(page);
        assert.match(
          view.title,
          new RegExp(`\\bblock ${block}\\b`),
          `the title for block ${block}`,
        );
        const begin = (block - 1) * kBlockSize;
        assert.deepEqual(
          view.bytes.map((b) => [b.offset, b.hex.toLowerCase()]),
          [...native.image.subarray(begin, begin + kBlockSize)].map((v, k) => [
            begin + k,
            v.toString(16).padStart(2, '0'),
          ]),
          `the bytes of block ${block}`,
        );
      }
    });
  });
});

describe('what a command did', () => {
  // Each runs after the one before it, on the file notes, open at 308.
  const kSetUp = ['create notes', 'open notes', 'write 308 0 "first"'];
  const kCommands = [
    { line: 'write 308 0 "over the first block"', what: 'a write over a block it has' },
    { line: 'write 308 64 "a second block"', what: 'a write into a new block' },
    { line: 'size 308', what: 'a command that only reads' },
    { line: 'delete notes', what: 'a delete' },
  ];
  it(
    `the transfers listed and highlighted are the trace's: ${kCommands.map((c) => c.what).join(', ')}`,
    kLimit,
    async () => {
      const { states } = nativeStates([...kSetUp, ...kCommands.map((c) => c.line)]);
      await withPage(async (page) => {
        await runAll(page, kSetUp);
        for (const [k, { line, what }] of kCommands.entries()) {
          const before = states[kSetUp.length + k];
          const expected = nativeTransfers(before, line);
          assert.equal(await run(page, line), true);
          assert.deepEqual(await listedTransfers(page), expected, `the transfers of ${what}`);

          const writtenBytes = new Set();
          for (const t of expected.filter((t) => t.write)) {
            for (let i = t.offset; i < t.offset + t.size; ++i) {
              writtenBytes.add(i);
            }
          }
          const writtenBlocks = [
            ...new Set([...writtenBytes].map((i) => Math.floor(i / kBlockSize) + 1)),
          ];
          const highlighted = (await gridBlocks(page)).filter((b) => b.written).map((b) => b.block);
          assert.deepEqual(
            highlighted.sort((a, b) => a - b),
            writtenBlocks.sort((a, b) => a - b),
            `the blocks highlighted after ${what}`,
          );
          // The bytes view of each block written marks exactly the bytes written.
          for (const block of writtenBlocks) {
            await page.click(`#grid [data-block="${block}"]`);
            const marked = (await byteView(page)).bytes
              .filter((b) => b.written)
              .map((b) => b.offset);
            const begin = (block - 1) * kBlockSize;
            assert.deepEqual(
              marked,
              [...writtenBytes]
                .filter((i) => i >= begin && i < begin + kBlockSize)
                .sort((a, b) => a - b),
              `the bytes highlighted in block ${block} after ${what}`,
            );
          }
        }
      });
    },
  );
});

// The lines that changed the image, as indexes k of `states` (the image
// after line k - 1, as nativeStates gives them).
function changes(states) {
  const changing = [];
  for (let k = 1; k < states.length; ++k) {
    if (!states[k].equals(states[k - 1])) {
      changing.push(k);
    }
  }
  return changing;
}

describe('the timeline', () => {
  it(
    'back and forward step through the states of the image, as undo and redo',
    kLimit,
    async () => {
      const { states } = nativeStates(kScript);
      const changing = changes(states);
      await withPage(async (page) => {
        await runAll(page, kScript);
        const steps = await timelineSteps(page);
        assert.equal(
          steps.length,
          changing.length,
          `a step for each of the ${changing.length} changes`,
        );
        changing.forEach((k, j) =>
          assert.ok(steps[j].includes(kScript[k - 1]), `step ${j}: ${steps[j]}`),
        );

        for (const k of [...changing].reverse()) {
          await page.click('#back');
          await lastLineIs(page, `undid: ${kScript[k - 1]}`);
          assertSameImage(
            await pageImage(page),
            states[k - 1],
            `the image back before '${kScript[k - 1]}'`,
          );
        }
        assertSameImage(await pageImage(page), emptyImage(), 'the image back at the start');
        for (const k of changing) {
          await page.click('#forward');
          await lastLineIs(page, `redid: ${kScript[k - 1]}`);
          assertSameImage(
            await pageImage(page),
            states[k],
            `the image forward after '${kScript[k - 1]}'`,
          );
        }
        await assertDrawing(page, states.at(-1));
      });
    },
  );

  it('the image and the timeline survive a reload, and #forget forgets them', kLimit, async () => {
    const lines = kScript.slice(0, 6);
    const { states } = nativeStates(lines);
    const last = changes(states).at(-1);
    await withPage(async (page) => {
      await runAll(page, lines);
      const steps = await timelineSteps(page);
      assert.equal(steps.length, changes(states).length);
      await page.reload();
      await ready(page);
      assertSameImage(await pageImage(page), states.at(-1), 'the image after a reload');
      assert.deepEqual(await timelineSteps(page), steps, 'the timeline after a reload');
      await page.click('#back');
      await lastLineIs(page, `undid: ${lines[last - 1]}`);
      assertSameImage(await pageImage(page), states[last - 1], 'a step back after a reload');
      await page.click('#forward');
      await lastLineIs(page, `redid: ${lines[last - 1]}`);
      assertSameImage(await pageImage(page), states[last], 'a step forward after a reload');

      await page.click('#forget');
      await page.reload();
      await ready(page);
      assertSameImage(await pageImage(page), emptyImage(), 'the image after #forget and a reload');
      assert.deepEqual(await timelineSteps(page), [], 'the timeline after #forget and a reload');
    });
  });
});

describe('the image in and out', () => {
  const kBad = [
    { what: '1000 bytes', size: 1000 },
    { what: 'an empty file', size: 0 },
    { what: 'one byte short', size: kImageSize - 1 },
  ];
  for (const { what, size } of kBad) {
    it(`refuses ${what} with a message and keeps its image`, kLimit, async () => {
      await withPage(async (page) => {
        await runAll(page, ['create kept', 'open kept']);
        const kept = await pageImage(page);
        const symbols = await gridSymbols(page);
        await page.evaluate(() => {
          document.querySelector('#message').textContent = '';
        });
        await upload(page, Buffer.alloc(size, 0x33));
        await page.waitForFunction(
          () => document.querySelector('#message').textContent.trim() !== '',
          null,
          {
            timeout: 5_000,
          },
        );
        assertSameImage(await pageImage(page), kept, 'the image kept');
        assert.equal(await gridSymbols(page), symbols, 'the grid kept');
      });
    });
  }

  const kGood = [
    { what: 'through the file input', put: upload },
    { what: 'dropped onto the page', put: drop },
  ];
  for (const { what, put } of kGood) {
    it(`takes an image made natively, ${what}`, kLimit, async () => {
      const native = nativeScript(kDamaging);
      const ls = nativeScript(['ls'], { image: native.image });
      await withPage(async (page) => {
        await runAll(page, ['create other']);
        await put(page, native.image);
        await imageBecomes(page, native.image, 'the image taken');
        await assertDrawing(page, native.image);
        const shown = (await consoleLines(page)).length;
        await typeLine(page, 'ls');
        await page.waitForFunction(
          (n) => document.querySelectorAll('#console-output .line').length >= n,
          shown + ls.lines.length,
        );
        assert.deepEqual(
          (await consoleLines(page)).slice(shown).map((l) => l.text),
          ls.lines,
          'ls on the image taken',
        );
      });
    });
  }

  // Several files at once make a new image, as mkdisk -d makes one of a
  // folder that holds them: the same bytes, or the same lines and no
  // change when they do not fit.
  const kFiles = [
    { name: 'notes.txt', bytes: Buffer.from('Notes, dropped on the page.\n') },
    { name: 'a', bytes: Buffer.alloc(65, 0x61) },
    { name: 'empty', bytes: Buffer.alloc(0) },
  ];
  for (const { what, put } of [
    { what: 'dropped onto the page', put: dropFiles },
    { what: 'chosen in the file input', put: uploadFiles },
  ]) {
    it(`makes what mkdisk -d makes of several files ${what}, a step Back returns from`, kLimit, async () => {
      const native = nativePack(kFiles);
      assert.equal(native.status, 0, native.text);
      await withPage(async (page) => {
        await runAll(page, ['create other']);
        const before = await pageImage(page);
        await put(page, kFiles);
        await imageBecomes(page, native.image, 'the image of the files');
        await assertDrawing(page, native.image);
        await page.click('#back');
        await imageBecomes(page, before, 'the image before, after Back');
      });
    });
  }

  it("refuses files that do not fit with mkdisk's lines, and keeps the image", kLimit, async () => {
    const files = [
      { name: 'a-long-name.txt', bytes: Buffer.from('x') },
      { name: 'big', bytes: Buffer.alloc(4033, 0x62) },
      { name: 'ok', bytes: Buffer.from('y') },
    ];
    const native = nativePack(files);
    assert.equal(native.status, 1);
    assert.equal(native.image, null);
    await withPage(async (page) => {
      await runAll(page, ['create kept']);
      const kept = await pageImage(page);
      const shown = (await consoleLines(page)).length;
      await dropFiles(page, files);
      await page.waitForFunction(() => document.querySelector('#message').classList.contains('trouble'));
      assertSameImage(await pageImage(page), kept, 'the image kept');
      const errors = (await consoleLines(page))
        .slice(shown)
        .filter((l) => l.kind === 'err')
        .map((l) => l.text);
      assert.deepEqual(errors, linesOf(native.text), "mkdisk's lines");
    });
  });

  it('#new-image makes the empty image', kLimit, async () => {
    await withPage(async (page) => {
      await runAll(page, kScript.slice(0, 4));
      await page.click('#new-image');
      await imageBecomes(page, emptyImage(), 'the new image');
      await assertDrawing(page, emptyImage());
    });
  });
});

describe('from file://', () => {
  it('opens index.html by its file URL and runs a command', kLimit, async () => {
    const lines = ['create here', 'df'];
    const native = nativeScript(lines);
    await withPage(
      async (page) => {
        await typeScript(page, lines, native.lines.length);
        assert.deepEqual(
          (await consoleLines(page)).map((l) => l.text),
          native.lines,
        );
        assertSameImage(await pageImage(page), native.image);
      },
      { url: pathToFileURL(path.join(pageDir, 'index.html')).href },
    );
  });
});

describe('the tour', () => {
  it(
    'runs to its end, the delete, as the native shell runs its commands; then a screenshot',
    kLimit,
    async () => {
      const life = ['create', 'open', 'write', 'size', 'read', 'close', 'delete'];
      await withPage(async (page) => {
        await page.click('#tour-start');
        const texts = [(await page.textContent('#tour-text')).trim()];
        for (let clicks = 0; await page.isEnabled('#tour-next'); ++clicks) {
          assert.ok(clicks < 40, 'the tour ends within 40 steps');
          await page.click('#tour-next');
          texts.push((await page.textContent('#tour-text')).trim());
        }
        assert.ok(
          texts.every((t) => t.length > 0),
          'every step has its text',
        );
        assert.equal(new Set(texts).size, texts.length, 'each step has a text of its own');

        const commands = await echoedCommands(page);
        const names = commands.map((c) => c.split(' ')[0]);
        let next = 0;
        for (const name of names) {
          if (name === life[next]) {
            ++next;
          }
        }
        assert.equal(next, life.length, `the life of one file in order, in: ${names.join(', ')}`);
        assert.equal(names.at(-1), 'delete', 'the tour ends with the delete');

        // The tour's transcript and image are what the native shell makes of
        // the same commands on the empty image.
        const native = nativeScript(commands, { keepGoing: true });
        assert.equal(native.status, 0, 'no command of the tour fails');
        // From the tour's first command on: before it the page may say that
        // it made a new image for the tour.
        const shown = await consoleLines(page);
        const lines = shown.slice(shown.findIndex((l) => l.kind === 'echo')).map((l) => l.text);
        assert.deepEqual(lines, native.lines);
        const write = lines.findIndex((l) => l.startsWith('diskshell> write '));
        assert.equal(lines[write + 1], '=> 130', 'the tour writes 130 bytes');
        assertSameImage(await pageImage(page), native.image);

        // The top of the page: the grid and the console with the tour's
        // transcript.
        mkdirSync(path.dirname(screenshotPath), { recursive: true });
        await page.setViewportSize({ width: 1280, height: 800 });
        await page.evaluate(() => window.scrollTo(0, 0));
        await page.screenshot({ path: screenshotPath });
      });
    },
  );
});

describe('the keyboard and small screens', () => {
  it(
    'the console takes focus by Tab and runs on Enter; Arrow Up and Down recall the history',
    kLimit,
    async () => {
      const native = nativeScript(['df']);
      await withPage(async (page) => {
        await page.evaluate(() => document.activeElement?.blur());
        for (
          let tabs = 0;
          (await page.evaluate(() => document.activeElement?.id)) !== 'console-input';
          ++tabs
        ) {
          assert.ok(tabs < 40, 'Tab reaches the console within 40 presses');
          await page.keyboard.press('Tab');
        }
        await page.keyboard.type('df');
        await page.keyboard.press('Enter');
        await page.waitForFunction(
          (n) => document.querySelectorAll('#console-output .line').length >= n,
          native.lines.length,
        );
        assert.deepEqual(
          (await consoleLines(page)).map((l) => l.text),
          native.lines,
        );
        await page.keyboard.type('nfree');
        await page.keyboard.press('Enter');
        const input = page.locator('#console-input');
        const recalled = [];
        for (const key of ['ArrowUp', 'ArrowUp', 'ArrowDown']) {
          await page.keyboard.press(key);
          recalled.push(await input.inputValue());
        }
        assert.deepEqual(recalled, ['nfree', 'df', 'nfree']);
      });
    },
  );

  it('a block is reached with Tab and opened with Enter', kLimit, async () => {
    await withPage(async (page) => {
      await page.evaluate(() => document.activeElement?.blur());
      const focusedBlock = () =>
        page.evaluate(
          () => document.activeElement?.closest?.('#grid [data-block]')?.dataset.block ?? null,
        );
      for (let tabs = 0; (await focusedBlock()) === null; ++tabs) {
        assert.ok(tabs < 40, 'Tab reaches a block within 40 presses');
        await page.keyboard.press('Tab');
      }
      const block = Number(await focusedBlock());
      await page.keyboard.press('Enter');
      const view = await byteView(page);
      assert.match(view.title, new RegExp(`\\bblock ${block}\\b`));
      const image = await pageImage(page);
      const begin = (block - 1) * kBlockSize;
      assert.deepEqual(
        view.bytes.map((b) => b.offset),
        Array.from({ length: kBlockSize }, (_, k) => begin + k),
      );
      assert.deepEqual(
        view.bytes.map((b) => parseInt(b.hex, 16)),
        [...image.subarray(begin, begin + kBlockSize)],
      );
    });
  });

  const kViewports = [
    { width: 1280, height: 800 },
    { width: 800, height: 600 },
  ];
  for (const viewport of kViewports) {
    it(
      `at ${viewport.width} x ${viewport.height} the body needs no horizontal scrollbar`,
      kLimit,
      async () => {
        await withPage(
          async (page) => {
            await runAll(page, kScript);
            const widths = await page.evaluate(() => ({
              page: document.documentElement.scrollWidth,
              body: document.body.scrollWidth,
              view: document.documentElement.clientWidth,
            }));
            assert.ok(
              widths.page <= widths.view && widths.body <= widths.view,
              JSON.stringify(widths),
            );
            for (const selector of [
              '#grid',
              '#console-input',
              '#console-output',
              '#table',
              '#bytes',
            ]) {
              const box = await page.locator(selector).boundingBox();
              assert.ok(box !== null, `${selector} is shown`);
              assert.ok(
                box.x >= 0 && box.x + box.width <= widths.view + 0.5,
                `${selector} fits: ${JSON.stringify(box)}`,
              );
            }
          },
          { viewport },
        );
      },
    );
  }
});

// ------------------------------------------------------------ the lessons

// Four files as the library writes them: alpha of two blocks, beta of one,
// gamma and delta empty; two open.
const kFourFiles = [
  'create alpha',
  'open alpha',
  `write 308 0 "${'alpha bytes, '.repeat(8)}"`,
  'create beta',
  'open beta',
  'write 326 0 "beta"',
  'create gamma',
  'create delta',
];

// The console's lines from the echo of the last `line` on.
async function linesOfLast(page, line) {
  const lines = await consoleLines(page);
  const at = lines.findLastIndex((l) => l.kind === 'echo' && l.text === `diskshell> ${line}`);
  assert.ok(at >= 0, `the console echoed ${line}`);
  return lines.slice(at + 1);
}

// diskcheck's lines that name a problem.
const problemLines = (lines) => lines.filter((l) => /^[A-Z]\d\d /.test(l));
const summaryLine = (lines) => lines.find((l) => l.startsWith('virtualDisk.dat: '));

describe('the console is the shell', () => {
  it("help describes the page's console, and quit and exit have nothing to leave", kLimit, async () => {
    const native = nativeScript(['help']).outLines.filter((l) => !l.startsWith('diskshell> '));
    const expected = native.map((l) =>
      l
        .replace('Commands; those marked * change the image and need -w:', 'Commands; those marked * change the image:')
        .replace(' (stderr)', ''),
    );
    await withPage(async (page) => {
      await run(page, 'help');
      const shown = (await linesOfLast(page, 'help')).map((l) => l.text);
      assert.deepEqual(shown.slice(0, expected.length), expected, "native help's lines, for the page");
      assert.match(shown.slice(expected.length).join(' '), /Tab completes .* get downloads/);
      assert.deepEqual(
        shown.filter((l) => /-w\b|stderr|standard error/.test(l)),
        [],
        'nothing of -w or of standard error',
      );
      await run(page, 'help get');
      assert.match((await linesOfLast(page, 'help get')).map((l) => l.text).join(' '), /downloads them/);
      for (const word of ['quit', 'exit']) {
        assert.equal(await run(page, word), true);
        assert.match((await linesOfLast(page, word))[0].text, /^There is nothing to quit/);
      }
      assert.equal(await run(page, 'df'), true, 'the console goes on');
    });
  });

  it('cat prints the bytes and get downloads them, as diskshell gives them', kLimit, async () => {
    const lines = ['create notes', 'open notes', 'write 308 0 "line one\\nline two\\ttabbed"'];
    const native = inScratch(nativeScript(lines).image, (s) => {
      const cat = s.diskshell(['-c', 'cat notes'], 'out');
      const got = s.diskshell(['-c', 'get notes notes.txt']);
      return { cat: cat.text, get: got.status === 0 ? readFileSync(path.join(s.folder, 'notes.txt')) : null };
    });
    assert.ok(native.get, 'get natively');
    await withPage(async (page) => {
      await runAll(page, lines);
      await run(page, 'cat notes');
      assert.deepEqual(
        (await linesOfLast(page, 'cat notes')).map((l) => [l.kind, l.text]),
        linesOf(native.cat.replaceAll('\0', '')).map((l) => ['out', l]),
        "cat's bytes, NUL bytes showing as nothing",
      );
      for (let i = 0; i < 2; ++i) {
        const [file] = await Promise.all([page.waitForEvent('download'), run(page, 'get notes notes.txt')]);
        assert.equal(file.suggestedFilename(), 'notes.txt');
        assert.deepEqual(await readFile(await file.path()), native.get, "the download holds get's bytes");
      }
    });
  });

  it('Tab completes commands and file names, and a second Tab lists the choices', kLimit, async () => {
    await withPage(async (page) => {
      await runAll(page, ['create notes', 'create nothing', 'create todo']);
      const input = page.locator('#console-input');
      const cases = [
        { typed: 'cre', value: 'create ' },
        { typed: 'help und', value: 'help undo ' },
        { typed: 'help un', value: 'help un' },
        { typed: 'cat t', value: 'cat todo ' },
        { typed: 'delete no', value: 'delete not' },
        { typed: 'ls', value: 'ls ' },
        { typed: 'size 3', value: 'size 3' },
      ];
      for (const { typed, value } of cases) {
        await input.fill('');
        await input.pressSequentially(typed);
        await input.press('Tab');
        assert.equal(await input.inputValue(), value, `Tab after '${typed}'`);
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'console-input');
      }
      await input.fill('cat no');
      await input.press('Tab');
      assert.equal(await input.inputValue(), 'cat not', 'the text the choices share');
      await input.press('Tab');
      assert.equal((await consoleLines(page)).at(-1).text, 'notes  nothing', 'the choices listed');
      await input.pressSequentially('e');
      await input.press('Tab');
      await input.press('Enter');
      assert.deepEqual((await echoedCommands(page)).at(-1), 'cat notes ', 'the line completed and run');
    });
  });

  it('errors, trace lines and notices each have a colour of their own', kLimit, async () => {
    await withPage(async (page) => {
      await runAll(page, ['trace transfers', 'create notes']);
      await run(page, 'frobnicate');
      await page.click('#new-image');
      const lines = await consoleLines(page);
      const kinds = (re) => [...new Set(lines.filter((l) => re.test(l.text)).map((l) => l.kind))];
      assert.deepEqual(kinds(/^transfer: /), ['trace']);
      assert.deepEqual(kinds(/^diskshell: frobnicate/), ['err']);
      assert.deepEqual(kinds(/^=> 0$/), ['out']);
      assert.deepEqual(kinds(/new empty image/), ['note']);
      const colours = await page.evaluate(() =>
        ['out', 'err', 'trace', 'note', 'echo'].map(
          (k) => getComputedStyle(document.querySelector(`#console-output .line.${k}`)).color,
        ),
      );
      assert.equal(new Set(colours).size, colours.length, `five colours: ${colours}`);
      assert.equal(await page.evaluate(() => document.querySelector('#message').classList.contains('trouble')), false, 'a notice is not drawn as trouble');
    });
  });

  it('keeps its last 1,000 lines', kLimit, async () => {
    const nfree = nativeScript(['nfree']).lines;
    await withPage(async (page) => {
      for (let i = 0; i < 40; ++i) {
        await run(page, 'help');
      }
      await run(page, 'nfree');
      const lines = await consoleLines(page);
      assert.equal(lines.length, 1000, 'the last 1,000 lines of some 1,700');
      assert.deepEqual(
        lines.slice(-nfree.length).map((l) => l.text),
        nfree,
      );
    });
  });
});

describe('nothing is lost by a click', () => {
  const kReplacing = [
    { what: 'a new empty image', act: (page) => page.click('#new-image'), step: /new empty image/ },
    { what: 'an image opened', act: (page) => upload(page, emptyImage(), 'other.dat'), step: /opened other\.dat/ },
    { what: 'an image dropped', act: (page) => drop(page, emptyImage(), 'dropped.dat'), step: /opened dropped\.dat/ },
    { what: 'the tour', act: (page) => page.click('#tour-start'), step: /tour/ },
  ];
  for (const { what, act, step } of kReplacing) {
    it(`${what} is a step of the timeline that Back returns from`, kLimit, async () => {
      const native = nativeScript(kFourFiles);
      await withPage(async (page) => {
        await runAll(page, kFourFiles);
        await act(page);
        await page.waitForFunction(
          (source) => [...document.querySelectorAll('#timeline .step')].some((s) => new RegExp(source).test(s.textContent)),
          step.source,
        );
        const steps = await timelineSteps(page);
        const at = steps.findIndex((s) => step.test(s));
        const replaced = await pageImage(page);
        assert.ok(!replaced.equals(native.image), 'the image was replaced');
        const back = steps.length - at;
        for (let i = 0; i < back; ++i) {
          await page.click('#back');
        }
        assertSameImage(await pageImage(page), native.image, 'Back returns to the four files');
        await page.reload();
        await ready(page);
        assertSameImage(await pageImage(page), native.image, 'and a reload keeps it');
        for (let i = 0; i < back; ++i) {
          await page.click('#forward');
        }
        assertSameImage(await pageImage(page), replaced, 'Forward goes to the image put in place');
      });
    });
  }
});

describe('the layout', () => {
  for (const viewport of [
    { width: 1280, height: 800 },
    { width: 800, height: 600 },
  ]) {
    it(`at ${viewport.width} x ${viewport.height} the console, the grid and the bytes are in view together, with no scroll`, kLimit, async () => {
      await withPage(
        async (page) => {
          const inView = async (when) => {
            assert.equal(await page.evaluate(() => window.scrollY), 0, `no scroll ${when}`);
            const boxes = {};
            for (const selector of ['#grid', '#bytes', '#console-output', '#console-input', '#console-section']) {
              boxes[selector] = await page.locator(selector).boundingBox();
              const box = boxes[selector];
              assert.ok(box && box.height > 0, `${selector} is shown ${when}`);
              assert.ok(
                box.y >= 0 && box.y + box.height <= viewport.height + 0.5 && box.x >= 0 && box.x + box.width <= viewport.width + 0.5,
                `${selector} inside the window ${when}: ${JSON.stringify(box)}`,
              );
            }
            const under = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
            for (const selector of ['#grid', '#bytes']) {
              assert.ok(!under(boxes[selector], boxes['#console-section']), `${selector} is not under the console ${when}`);
            }
            return boxes;
          };
          await inView('on load');
          await runAll(page, kScript);
          await inView('after the script');
          await page.click('#tour-start');
          await page.evaluate(() => window.scrollTo(0, 0));
          const boxes = await inView('in the tour');
          const tour = await page.locator('#tour-section').boundingBox();
          assert.ok(tour && tour.y >= 0 && tour.y + tour.height <= viewport.height, `the tour's text in view: ${JSON.stringify(tour)}`);
          const console = boxes['#console-output'];
          assert.ok(
            tour.x >= console.x + console.width || tour.y + tour.height <= console.y || tour.y >= console.y + console.height,
            "the tour's text beside the console, not over it",
          );
        },
        { viewport },
      );
    });
  }

  it("each step of the tour shows the bytes it changes, outlined", kLimit, async () => {
    await withPage(async (page) => {
      await page.click('#tour-start');
      for (let step = 0; step < 7; ++step) {
        if (step > 0) {
          await page.click('#tour-next');
        }
        const written = (await listedTransfers(page)).filter((t) => t.write);
        const view = await byteView(page);
        if (written.length) {
          const shown = view.bytes.filter((b) => b.written).map((b) => b.offset);
          assert.ok(shown.length > 0, `step ${step + 1} outlines what it wrote in the bytes pane: ${view.title}`);
          assert.ok(
            shown.every((o) => written.some((t) => o >= t.offset && o < t.offset + t.size)),
            `step ${step + 1}: only written bytes`,
          );
        }
      }
    });
  });
});

describe('the band of blocks no slot can record', () => {
  it('is folded at first, opens and closes on a click, and opens by itself for a block in use', kLimit, async () => {
    await withPage(async (page) => {
      const visible = (block) => page.isVisible(`#grid [data-block="${block}"]`);
      assert.equal(await visible(99), true);
      assert.equal(await visible(100), false, 'blocks 100-1023 folded');
      assert.match(await page.textContent('#grid .band'), /100-1023: 924 blocks no slot can record, all free/);
      await page.click('#grid .band');
      assert.equal(await visible(500), true, 'unfolded by a click');
      await page.click('#grid .band');
      assert.equal(await visible(500), false, 'folded again');
      await run(page, 'setb 500');
      assert.equal(await visible(500), true, 'an allocated block unfolds it');
      assert.equal(await page.getAttribute('#grid [data-block="500"]', 'data-symbol'), '+');
      assert.match(await page.textContent('#grid .band'), /1 allocated or in trouble: 500/);
    });
  });
});

describe('the check panel', () => {
  it("lists diskcheck -n's problems, outlines one, and repairs as -p and -y do, each a step", kLimit, async () => {
    const damaged = nativeScript(kDamaging).image;
    const check = nativeCheck(damaged, '-n');
    const preened = nativeCheck(damaged, '-p');
    const all = nativeCheck(damaged, '-y');
    assert.ok(problemLines(check.lines).length >= 4, 'the damage makes problems');
    await withPage(async (page) => {
      await runAll(page, kDamaging);
      const listed = () => page.$$eval('#problems li[data-code]', (items) => items.map((i) => i.textContent));
      assert.deepEqual(await listed(), problemLines(check.lines));
      assert.equal((await page.textContent('#check-summary')).trim(), summaryLine(check.lines));

      await page.click('#problems li:has-text("block 60 is marked allocated")');
      mkdirSync(path.dirname(checkShotPath), { recursive: true });
      await page.locator('#check-section').screenshot({ path: checkShotPath });
      const outlined = await page.$$eval('#grid .block.outlined', (blocks) => blocks.map((b) => Number(b.dataset.block)));
      assert.ok(outlined.includes(60), `block 60 is outlined: ${outlined}`);
      const view = await byteView(page);
      assert.match(view.title, /block 1\b/, 'the bytes pane shows the bitmap');
      const marked = await page.$$eval('#bytes .byte.outlined', (cells) => cells.map((c) => Number(c.dataset.offset)));
      assert.deepEqual(marked, [7], "the bitmap byte of block 60 (byte 7) outlined");

      await page.click('#repair-p');
      assertSameImage(await pageImage(page), preened.image, 'the repair as -p');
      assert.match((await timelineSteps(page)).at(-1), /diskcheck -p/);
      assert.deepEqual(await listed(), problemLines(nativeCheck(preened.image, '-n').lines), 'what -p left');
      await page.click('#back');
      assertSameImage(await pageImage(page), damaged, 'Back undoes the repair');
      await page.click('#repair-y');
      assertSameImage(await pageImage(page), all.image, 'the repair as -y');
      const shown = (await consoleLines(page)).map((l) => l.text);
      assert.deepEqual(shown.slice(shown.length - all.lines.length), all.lines, "-y's lines in the console");
      assert.deepEqual(await listed(), [], 'nothing left');
    });
  });
});

describe('the power-cut lab', () => {
  const text = 'A sentence on the disk, one of several. '.repeat(4).slice(0, 130);
  const kCases = [
    { setup: [], line: 'create notes' },
    { setup: ['create notes', 'open notes'], line: `write 308 0 "${text}"` },
    { setup: ['create notes', 'open notes', `write 308 0 "${text}"`], line: 'delete notes' },
    { setup: ['create notes', 'open notes', `write 308 0 "${text}"`], line: `write 308 448 "a further inode"` },
    { setup: kDamaging, line: 'create delta' },
  ];
  for (const { setup, line } of kCases) {
    it(`every cut of '${line.slice(0, 30)}' leaves what the native power cut leaves`, kLimit, async () => {
      const before = nativeStates(setup).states.at(-1);
      const native = nativeCuts(before, line);
      const listed = nativeFileTransfers(before, line);
      assert.deepEqual(
        native.transfers.map(({ write, offset, size }) => ({ write, offset, size })),
        listed,
        "the helper's transfers are trace transfers' list",
      );
      assert.ok(native.cuts.length >= 2, 'the command writes');
      await withPage(async (page) => {
        await runAll(page, setup);
        const transfers = await page.evaluate((l) => window.vdiskPage.lab(l), line);
        assert.deepEqual(transfers, native.transfers, 'the same transfers, the same bytes');
        const listedOnPage = await page.$$eval('#lab-transfers li.read, #lab-transfers li.write', (items) => items.map((i) => i.textContent));
        assert.deepEqual(
          listedOnPage.map((t) => /^transfer: (read|write) +(\d+) +(\d+) /.exec(t).slice(1)),
          listed.map((t) => [t.write ? 'write' : 'read', String(t.offset), String(t.size)]),
          'the lab lists them as trace transfers does',
        );
        for (const [k, cut] of native.cuts.entries()) {
          const image = Buffer.from(await page.evaluate((n) => Array.from(window.vdiskPage.labImage(n)), k));
          assertSameImage(image, cut, `the cut after write ${k}`);
        }
        for (const { write, keep, image } of native.torn) {
          const lab = Buffer.from(await page.evaluate(([n, j]) => Array.from(window.vdiskPage.labImage(n, j)), [write - 1, keep]));
          assertSameImage(lab, image, `write ${write} torn after ${keep} bytes`);
        }
        assertSameImage(await pageImage(page), before, 'the image itself is untouched');
      });
    });
  }

  it('chosen by a click and the slider, shows the check of the cut and its image, then the image before', kLimit, async () => {
    const { setup, line } = kCases[2];
    const before = nativeStates(setup).states.at(-1);
    const native = nativeCuts(before, line);
    await withPage(async (page) => {
      await runAll(page, setup);
      await page.fill('#lab-command', line);
      await page.click('#lab-run');
      await page.click('#lab-transfers li[data-write="1"]');
      const checked = nativeCheck(native.cuts[1], '-n');
      const shown = () => page.$$eval('#lab-check li', (items) => items.map((i) => i.textContent));
      assert.deepEqual(await shown(), [...problemLines(checked.lines), summaryLine(checked.lines)]);
      assert.match(await page.textContent('#lab-why'), /Harmless/);
      const repairLines = await page.$$eval('#lab-repair li', (items) => items.map((i) => i.textContent));
      assert.equal(repairLines.at(-1), summaryLine(nativeCheck(native.cuts[1], '-p').lines));

      const torn = native.torn.find((t) => t.write === 1 && t.keep > 1);
      await page.$eval('#lab-byte', (slider, keep) => {
        slider.value = String(keep);
        slider.dispatchEvent(new Event('input'));
      }, torn.keep);
      assert.match(await page.textContent('#lab-point'), new RegExp(`write 1 of \\d+ torn: its first ${torn.keep} `));
      const tornCheck = nativeCheck(torn.image, '-n');
      assert.deepEqual(await shown(), [...problemLines(tornCheck.lines), summaryLine(tornCheck.lines)]);
      mkdirSync(path.dirname(labShotPath), { recursive: true });
      await page.locator('#lab-section').screenshot({ path: labShotPath });
      await page.click('#lab-show');
      assertSameImage(await pageImage(page), torn.image, 'the grid shows the image the cut leaves');
      assert.deepEqual(rows(await gridSymbols(page)), rows(nativeViews(torn.image).map));
      await page.click('#lab-leave');
      assertSameImage(await pageImage(page), before, 'back to the image before');
    });
  });
});

describe('make a problem', () => {
  const kForms = [
    { kind: 'bit', args: '38' },
    { kind: 'slot', args: '326 0 37' },
    { kind: 'link', args: '308 500' },
    { kind: 'name', args: '1 alpha' },
    { kind: 'random', args: '7' },
    { kind: 'random', args: '12' },
    { kind: 'random', args: '31' },
  ];
  for (const { kind, args } of kForms) {
    const line = `damage ${kind} ${args}`;
    it(`the menu's '${line}' makes what diskshell makes, and the check finds it`, kLimit, async () => {
      const native = nativeScript([...kFourFiles, line]);
      assert.equal(native.status, 0);
      const check = nativeCheck(native.image, '-n');
      assert.ok(problemLines(check.lines).length > 0, 'diskcheck -n finds a problem');
      const echo = native.lines.lastIndexOf(`diskshell> ${line}`);
      await withPage(async (page) => {
        await runAll(page, kFourFiles);
        const sound = await pageImage(page);
        await page.selectOption('#damage-kind', kind);
        await page.fill('#damage-args', args);
        await page.click('#damage-run');
        assert.deepEqual((await echoedCommands(page)).at(-1), line);
        assert.deepEqual((await linesOfLast(page, line)).map((l) => l.text), native.lines.slice(echo + 1));
        assertSameImage(await pageImage(page), native.image);
        assert.deepEqual(
          await page.$$eval('#problems li[data-code]', (items) => items.map((i) => i.textContent)),
          problemLines(check.lines),
          "the check panel confirms diskcheck -n's problems",
        );
        await page.click('#back');
        assertSameImage(await pageImage(page), sound, 'Back takes the damage back');
      });
    });
  }
});
