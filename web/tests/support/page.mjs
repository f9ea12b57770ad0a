// What the tests read from the page and do on it, through the elements and
// the window.vdiskPage object that the page promises.
import { readFile } from 'node:fs/promises';

// Waits for the module to load and the first image to be drawn.
export async function ready(page) {
  await page.waitForFunction(() => window.vdiskPage !== undefined && window.vdiskPage.ready);
  await page.evaluate(() => window.vdiskPage.ready.then(() => undefined));
}

const kEcho = '#console-output .line.echo';

// Types `line` into the console, key by key, presses Enter and waits for
// its echo.
export async function typeLine(page, line) {
  const echoes = await page.locator(kEcho).count();
  const input = page.locator('#console-input');
  await input.fill('');
  await input.pressSequentially(line);
  await input.press('Enter');
  await page.waitForFunction(
    ([selector, n]) => document.querySelectorAll(selector).length > n,
    [kEcho, echoes],
  );
}

// Types each of `lines`, then waits until the console holds at least
// `expectedLines` lines (the transcript the native run printed).
export async function typeScript(page, lines, expectedLines = 0) {
  for (const line of lines) {
    await typeLine(page, line);
  }
  await page
    .waitForFunction(
      (n) => document.querySelectorAll('#console-output .line').length >= n,
      expectedLines,
      {
        timeout: 10_000,
      },
    )
    .catch(() => undefined); // the comparison that follows says what is missing
}

// The console's lines: [{ kind: 'echo' | 'out' | 'err' | 'trace' | 'note' |
// '?', text }].
export function consoleLines(page) {
  return page.$$eval('#console-output .line', (lines) =>
    lines.map((line) => ({
      kind: ['echo', 'out', 'err', 'trace', 'note'].find((k) => line.classList.contains(k)) ?? '?',
      text: line.textContent,
    })),
  );
}

// The console's echoed commands, without the prompt.
export async function echoedCommands(page) {
  return (await consoleLines(page))
    .filter((l) => l.kind === 'echo')
    .map((l) => l.text.replace(/^diskshell> /, ''));
}

// vdiskPage.run(line): true when the line succeeded.
export function run(page, line) {
  return page.evaluate((l) => window.vdiskPage.run(l), line);
}

// The image the page holds, as a Buffer.
export async function pageImage(page) {
  return Buffer.from(await page.evaluate(() => Array.from(window.vdiskPage.image())));
}

// Presses #download: { name, bytes } of the file it downloads.
export async function download(page) {
  const [file] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
  return { name: file.suggestedFilename(), bytes: await readFile(await file.path()) };
}

// Loads `bytes` as the file `name` through the file input #upload.
export async function upload(page, bytes, name = 'virtualDisk.dat') {
  await page.setInputFiles('#upload', {
    name,
    mimeType: 'application/octet-stream',
    buffer: bytes,
  });
}

// Drops `bytes`, as the file `name`, onto the page.
export async function drop(page, bytes, name = 'virtualDisk.dat') {
  const transfer = await page.evaluateHandle(
    ([data, fileName]) => {
      const dt = new DataTransfer();
      dt.items.add(new File([new Uint8Array(data)], fileName));
      return dt;
    },
    [Array.from(bytes), name],
  );
  await page.dispatchEvent('body', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('body', 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent('body', 'drop', { dataTransfer: transfer });
}

// Chooses the files `files` ([{ name, bytes }]) at once in #upload.
export async function uploadFiles(page, files) {
  await page.setInputFiles(
    '#upload',
    files.map((f) => ({ name: f.name, mimeType: 'application/octet-stream', buffer: f.bytes })),
  );
}

// Drops the files `files` ([{ name, bytes }]) onto the page at once.
export async function dropFiles(page, files) {
  const transfer = await page.evaluateHandle((given) => {
    const dt = new DataTransfer();
    for (const [data, fileName] of given) {
      dt.items.add(new File([new Uint8Array(data)], fileName));
    }
    return dt;
  }, files.map((f) => [Array.from(f.bytes), f.name]));
  await page.dispatchEvent('body', 'dragenter', { dataTransfer: transfer });
  await page.dispatchEvent('body', 'dragover', { dataTransfer: transfer });
  await page.dispatchEvent('body', 'drop', { dataTransfer: transfer });
}

// The grid's blocks in document order: [{ block, symbol, written }].
export function gridBlocks(page) {
  return page.$$eval('#grid [data-block]', (blocks) =>
    blocks.map((b) => ({
      block: Number(b.dataset.block),
      symbol: b.dataset.symbol,
      written: b.classList.contains('written'),
    })),
  );
}

// The grid's data-symbol of blocks 1 .. 1023 as one string; '?' for a block
// the grid lacks.
export async function gridSymbols(page) {
  const symbols = new Array(1023).fill('?');
  for (const { block, symbol } of await gridBlocks(page)) {
    if (block >= 1 && block <= 1023) {
      symbols[block - 1] = symbol ?? '?';
    }
  }
  return symbols.join('');
}

// The file table's rows: [{ entry, name, ufid, open }], each cell's text.
export function tableRows(page) {
  return page.$$eval('#table tbody tr[data-entry]', (rows) =>
    rows.map((row) => ({
      entry: Number(row.dataset.entry),
      name: row.querySelector('td.name')?.textContent.trim(),
      ufid: row.querySelector('td.ufid')?.textContent.trim(),
      open: row.querySelector('td.open')?.textContent.trim(),
    })),
  );
}

// The chains drawn: [{ entry, inodes: [{ inode, slots: [text] }] }].
export function chains(page) {
  return page.$$eval('#chains [data-entry]', (drawn) =>
    drawn.map((chain) => ({
      entry: Number(chain.dataset.entry),
      inodes: [...chain.querySelectorAll('.inode[data-inode]')].map((box) => ({
        inode: Number(box.dataset.inode),
        slots: [...box.querySelectorAll('.slot')].map((s) => s.textContent.trim()),
      })),
    })),
  );
}

// The byte view: its title and its bytes [{ offset, hex, written }].
export async function byteView(page) {
  const title = (await page.textContent('#bytes-title')).trim();
  const bytes = await page.$$eval('#bytes .byte[data-offset]', (cells) =>
    cells.map((c) => ({
      offset: Number(c.dataset.offset),
      hex: c.textContent.trim(),
      written: c.classList.contains('written'),
    })),
  );
  return { title, bytes };
}

// The last command's transfers as the page lists them: [{ write, offset,
// size }], read from each item's words: read or write, then the offset,
// then the size.
export async function listedTransfers(page) {
  const items = await page.$$eval('#transfers li', (li) => li.map((l) => l.textContent));
  return items.map((text) => {
    const m = /\b(read|write)\b\D*?(\d+)\D+?(\d+)/.exec(text);
    return m ? { write: m[1] === 'write', offset: Number(m[2]), size: Number(m[3]) } : { text };
  });
}

// The timeline's steps, each one's text.
export function timelineSteps(page) {
  return page.$$eval('#timeline .step', (steps) => steps.map((s) => s.textContent.trim()));
}
