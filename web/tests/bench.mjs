// The page's benchmark in Debian's Chromium, headless: its weight (the
// bytes of every response of a load, against a budget of 500 KB), the time
// to first interaction (from the start of the navigation to
// vdiskPage.ready: the module compiled, the first image drawn), and the
// median time of a command typed into the console until the next paint
// (the engine, the library on the in-memory image, the page's redrawing
// and the browser's rendering), against a budget of one frame, 16 ms.
//
//   node bench.mjs [LOADS [RUNS]]     (defaults: 10 loads, 100 runs a command)
//
// Exits 1 when the page weighs more than its budget, or a command takes
// longer than a frame.
import { launch, newSession } from './support/browser.mjs';
import { ready } from './support/page.mjs';
import { pageDir } from './support/paths.mjs';
import { serve } from './support/server.mjs';

const kBudget = 500_000; // bytes
const kFrameBudget = 16; // ms, a command until the next paint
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

  // A command through the console, as Enter sends it, until the next
  // paint: the engine, the library on the in-memory image, the page's
  // redrawing (the script, from the form's submit to the end of its
  // handler), then the browser's style, layout and paint of the next frame.
  // The median of `runs` runs each: df (reads only), a
  // write of one block over a block the file has, and df again after 1,000
  // earlier commands (a full console, a long timeline).
  const session = await newSession(browser);
  const { page } = session;
  await page.goto(server.url);
  await ready(page);
  const figures = await page.evaluate(async (n) => {
    const input = document.querySelector('#console-input');
    const form = document.querySelector('#console-form');
    // The rendering of the next frame: from its animation frame callback,
    // before style and layout, to a task queued there, which runs once the
    // frame is painted. The wait for that frame is left out.
    const rendering = () =>
      new Promise((resolve) =>
        requestAnimationFrame(() => {
          const frame = performance.now();
          setTimeout(() => resolve(performance.now() - frame), 0);
        }),
      );
    const parts = { js: [], rendering: [] };
    const type = async (line) => {
      const start = performance.now();
      input.value = line;
      form.requestSubmit();
      const js = performance.now() - start;
      const rendered = await rendering();
      parts.js.push(js);
      parts.rendering.push(rendered);
      return js + rendered;
    };
    const run = async (line) => {
      if (!(await window.vdiskPage.run(line))) {
        throw new Error(`'${line}' failed`);
      }
    };
    const median = (values) => {
      const sorted = [...values].sort((a, b) => a - b);
      const mid = Math.floor(sorted.length / 2);
      return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    };
    const timed = async (line) => {
      const times = [];
      parts.js = [];
      parts.rendering = [];
      for (let i = 0; i < n; ++i) {
        times.push(await type(line));
      }
      return {
        median: median(times),
        max: Math.max(...times),
        js: median(parts.js),
        rendering: median(parts.rendering),
      };
    };
    await run('create bench');
    await run('open bench');
    await run(`write 308 0 "${'x'.repeat(64)}"`);
    const df = await timed('df');
    const write = await timed(`write 308 0 "${'y'.repeat(64)}"`);
    for (let i = 0; i < 1000; ++i) {
      await type(i % 2 ? 'df' : `write 308 0 "${String(i).padEnd(64, '.')}"`);
    }
    const later = await timed('df');
    return [
      { what: 'df', ...df },
      { what: 'write 308 0 <64 bytes>', ...write },
      { what: 'df after 1,000 earlier commands', ...later },
    ];
  }, runs);
  for (const { what, median: ms, max, js, rendering } of figures) {
    console.log(
      `command ${what}: median ${number(ms)} ms (script ${number(js)} ms, then style, layout ` +
        `and paint ${number(rendering)} ms), max ${number(max)} ms over ${runs} runs`,
    );
    if (ms > kFrameBudget) {
      console.log(`bench: ${what} takes ${number(ms)} ms, over the budget of one frame, ${kFrameBudget} ms`);
      status = 1;
    }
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
