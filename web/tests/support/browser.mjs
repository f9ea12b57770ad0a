// Debian's Chromium, headless, driven by playwright-core, which downloads
// no browser of its own: the program is $CHROMIUM or `chromium` on PATH.
// Each page opens in a context of its own (its own storage, so a reload
// finds only what that page kept), and its session records every sign
// of trouble: an error on the console, an exception, a request that failed
// or answered 400 or more.
import { accessSync, constants } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';

// Chromium from Debian's package, never a browser of playwright's own.
export function chromiumPath() {
  if (process.env.CHROMIUM) {
    return process.env.CHROMIUM;
  }
  for (const folder of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(folder || '.', 'chromium');
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error('no chromium on PATH (Debian: apt-get install chromium), nor $CHROMIUM');
}

// One headless Chromium. playwright gives it a fresh user-data folder of
// its own, removed at close, and passes --no-sandbox itself.
export function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

export class Session {
  constructor(context, page) {
    this.context = context;
    this.page = page;
    this.problems = [];
    page.on('console', (message) => {
      if (message.type() === 'error') {
        const { url } = message.location();
        this.problems.push(`console error: ${message.text()}${url ? ` (${url})` : ''}`);
      }
    });
    page.on('pageerror', (error) => this.problems.push(`exception: ${error.message}`));
    page.on('crash', () => this.problems.push('the page crashed'));
    page.on('requestfailed', (request) =>
      this.problems.push(`request failed: ${request.url()}: ${request.failure()?.errorText}`),
    );
    page.on('response', (response) => {
      if (response.status() >= 400) {
        this.problems.push(`request answered ${response.status()}: ${response.url()}`);
      }
    });
  }

  close() {
    return this.context.close();
  }
}

// A new context and page at `viewport`, not yet navigated.
export async function newSession(browser, { viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  return new Session(context, await context.newPage());
}
