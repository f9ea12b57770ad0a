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
import { existsSync, mkdirSync, statSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { pathToFileURL } from 'node:url';

import { launch, newSession } from './support/browser.mjs';
import {
  emptyImage,
  kBlockSize,
  kImageSize,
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
} from './support/page.mjs';
import { pageDir, screenshotPath } from './support/paths.mjs';
import { serve } from './support/server.mjs';

// A session at the console with no failing command: every file command,
// the views, help, a file that grows a further inode and one deleted.
const kScript = [
  'help',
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
      (t) => document.querySelector('#console-output .line:last-child')?.textContent === t,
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
