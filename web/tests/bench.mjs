// The page's benchmark in Debian's Chromium, headless: its weight (the
// bytes of every response of a load, against a budget of 500 KB), the time
// to first interaction (from the start of the navigation to
// vdiskPage.ready: the module compiled, the first image drawn), and the
// mean time of one command run as the console runs it (the engine, the
// library on the in-memory image and the page's redrawing).
//
//   node bench.mjs [LOADS [RUNS]]     (defaults: 10 loads, 100 runs a command)
//
// Exits 1 when the page weighs more than the budget.
import { launch, newSession } from './support/browser.mjs';
import { ready } from './support/page.mjs';
import { pageDir } from './support/paths.mjs';
import { serve } from './support/server.mjs';

const kBudget = 500_000; // bytes
const loads = Number(process.argv[2] ?? 10);
const runs = Number(process.argv[3] ?? 100);

// Records when vdiskPage.ready resolves, on the clock of the navigation
// (performance.now() counts from its start): the page sets
// window.vdiskPage once, with its ready promise.
function watchReady() {
  let page;
  Object.defineProperty(window, 'vdiskPage', {
    configurable: true,
    get: () => page,
    set: (value) => {
      page = value;
      Promise.resolve(value?.ready).then(() => {
        window.vdiskReadyAt ??= performance.now();
      });
    },
  });
}

const number = (n) => n.toLocaleString('en-US', { maximumFractionDigits: 2 });
const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

const server = await serve(pageDir);
const browser = await launch();
let status = 0;
const problems = [];
try {
  console.log(`chromium ${browser.version()}, headless; the page from ${server.url}`);

  // The weight and the time to first interaction, each load in a context
  // of its own: nothing cached, nothing kept from the load before.
  const times = [];
  let weight = null;
  for (let i = 0; i < loads; ++i) {
    const session = await newSession(browser);
    const { page } = session;
    await page.addInitScript(watchReady);
    const responses = [];
    page.on('response', (response) => responses.push(response));
    await page.goto(server.url);
    await ready(page);
    const readyAt = await page.evaluate(() => window.vdiskReadyAt ?? null);
    if (readyAt === null) {
      throw new Error('vdiskPage.ready was not seen to resolve: the page set it some other way');
    }
    times.push(readyAt);
    if (weight === null) {
      weight = [];
      for (const response of responses) {
        const body = await response.body().catch(() => Buffer.alloc(0));
        weight.push({ url: new URL(response.url()).pathname, bytes: body.length });
      }
    }
    problems.push(...session.problems);
    await session.close();
  }
  const total = weight.reduce((sum, r) => sum + r.bytes, 0);
  console.log(
    `weight: ${number(total)} bytes in ${weight.length} responses (budget ${number(kBudget)}): ` +
      weight.map((r) => `${r.url} ${number(r.bytes)}`).join(', '),
  );
  console.log(
    `time to first interaction: median ${number(median(times))} ms, ` +
      `min ${number(Math.min(...times))} ms, max ${number(Math.max(...times))} ms over ${loads} loads`,
  );

  // One command, `runs` times through vdiskPage.run, on one page: df
  // (reads only) and a write of one block over a block the file has.
  const session = await newSession(browser);
  const { page } = session;
  await page.goto(server.url);
  await ready(page);
  const commands = await page.evaluate(async (n) => {
    const run = async (line) => {
      if (!(await window.vdiskPage.run(line))) {
        throw new Error(`'${line}' failed`);
      }
    };
    await run('create bench');
    await run('open bench');
    await run(`write 308 0 "${'x'.repeat(64)}"`);
    const time = async (line) => {
      const start = performance.now();
      for (let i = 0; i < n; ++i) {
        await run(line);
      }
      return (performance.now() - start) / n;
    };
    return [
      { line: 'df', ms: await time('df') },
      { line: 'write 308 0 <64 bytes>', ms: await time(`write 308 0 "${'y'.repeat(64)}"`) },
    ];
  }, runs);
  for (const { line, ms } of commands) {
    console.log(`command ${line}: ${number(ms)} ms each, the mean of ${runs} runs`);
  }
  problems.push(...session.problems);
  await session.close();
  // The tests fail on these; the benchmark only says so.
  for (const problem of new Set(problems)) {
    console.log(`note: the page had a problem: ${problem}`);
  }

  if (total > kBudget) {
    console.log(
      `bench: the page weighs ${number(total)} bytes, over the budget of ${number(kBudget)}`,
    );
    status = 1;
  }
} finally {
  await browser.close();
  await server.close();
}
process.exit(status);
