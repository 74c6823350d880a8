// Shared by the browser tests: a real `kiv serve` on a free loopback port with a temporary
// data directory, Debian's Chromium driven by playwright-core, and a watch on each page for
// console errors, uncaught exceptions, failed requests and Content-Security-Policy violations.
import { after, before } from 'node:test';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

export const chromiumPath = process.env.KIV_CHROMIUM || '/usr/bin/chromium';
export const kivBinary = process.env.KIV_BINARY || '';

// Why the browser tests cannot run here, or '' when they can. Loads playwright-core.
let playwright = null;
export async function missing() {
  if (!kivBinary || !existsSync(kivBinary)) return `no kiv binary (set KIV_BINARY): ${kivBinary}`;
  if (!existsSync(chromiumPath)) return `no Chromium at ${chromiumPath} (scripts/install-deps installs it)`;
  try {
    playwright = await import('playwright-core');
  } catch {
    return 'playwright-core is not installed (scripts/install-deps runs npm ci)';
  }
  return '';
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts the server; resolves once /healthz answers. `stop()` ends it and removes its data.
export async function startServer(env = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'kiv-browser-'));
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const child = spawn(kivBinary, ['serve'], {
    env: { PATH: process.env.PATH, HOME: dir, KIV_DATA: join(dir, 'data'), KIV_ADDR: `127.0.0.1:${port}`,
           KIV_BASE_URL: url, ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const log = [];
  const waiters = [];
  createInterface({ input: child.stderr }).on('line', (line) => {
    log.push(line);
    for (const w of waiters.splice(0)) w();
  });
  let exited = null;
  child.on('exit', (code, signal) => { exited = signal || code; });
  const deadline = Date.now() + 20000;
  for (;;) {
    if (exited !== null) throw new Error(`kiv serve exited (${exited}):\n${log.join('\n')}`);
    try {
      const r = await fetch(`${url}/healthz`);
      if (r.ok) break;
    } catch { /* not listening yet */ }
    if (Date.now() > deadline) throw new Error(`kiv serve did not answer:\n${log.join('\n')}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    url,
    log,
    dataDir: join(dir, 'data'),  // the store's directory, for seeding what no page makes yet
    // Resolves with the first log line from index `from` on that matches, waiting up to
    // `ms`. Pass `server.log.length` taken before an action to see only what it logged.
    async waitForLog(pattern, { from = 0, ms = 10000 } = {}) {
      const end = Date.now() + ms;
      for (;;) {
        const hit = log.slice(from).find((l) => pattern.test(l));
        if (hit) return hit;
        if (Date.now() > end) throw new Error(`no log line matches ${pattern}:\n${log.join('\n')}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 200); });
      }
    },
    async stop() {
      if (exited === null) {
        const done = new Promise((r) => child.once('exit', r));
        child.kill('SIGTERM');
        await Promise.race([done, new Promise((r) => setTimeout(r, 8000))]);
        if (exited === null) child.kill('SIGKILL');
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A headless Chromium whose profile and caches stay in a temporary directory.
export async function launchBrowser() {
  const dir = mkdtempSync(join(tmpdir(), 'kiv-chromium-'));
  const browser = await playwright.chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    env: { ...process.env, XDG_CONFIG_HOME: dir, XDG_CACHE_HOME: dir, HOME: dir },
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    try { await close(); } finally { rmSync(dir, { recursive: true, force: true }); }
  };
  return browser;
}

// Records every fault a page shows; `faults` lists them as text.
export async function watch(page) {
  const faults = [];
  page.on('console', (m) => { if (m.type() === 'error') faults.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => faults.push(`uncaught: ${e.message}`));
  page.on('requestfailed', (r) => faults.push(`request failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on('response', (r) => { if (r.status() >= 400) faults.push(`${r.status()} for ${r.url()}`); });
  // Injected by the browser itself, so the page's policy does not block it.
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(`${e.violatedDirective} blocked ${e.blockedURI || 'inline'} (${e.sourceFile}:${e.lineNumber})`);
    });
  });
  return {
    faults,
    // The faults so far, CSP violations included.
    async all() {
      let csp = [];
      try { csp = await page.evaluate(() => window.__cspViolations || []); } catch { /* page gone */ }
      return [...faults, ...csp.map((v) => `CSP violation: ${v}`)];
    },
  };
}

// Inside a describe block: a server and a browser for its tests, started before the first
// and closed after the last. Read them as `live.server` and `live.browser`.
export function useServerAndBrowser(env = {}) {
  const live = { server: undefined, browser: undefined };
  before(async () => {
    live.server = await startServer(env);
    live.browser = await launchBrowser();
  }, { timeout: 60000 });
  after(async () => {
    await live.browser?.close();
    await live.server?.stop();
  }, { timeout: 30000 });
  return live;
}

