// Shared by the browser tests: a real `kiv serve` on a free loopback port with a temporary
// data directory, Debian's Chromium driven by playwright-core, and a watch on each page for
// console errors, uncaught exceptions, failed requests and Content-Security-Policy violations.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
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
    dataDir: join(dir, 'data'),  // KIV_DATA of the server, for tests that damage what it stores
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
  page.on('requestfailed', (r) => {
    // A live stream is cut short whenever the page is left: that is its normal end. So is a
    // static file still loading (the icon, say) when a form's answer replaces the page; a
    // static file the server fails shows as its status below.
    const aborted = r.failure()?.errorText === 'net::ERR_ABORTED';
    const path = new URL(r.url()).pathname;
    if (aborted && (/^\/r\/[^/]+\/live$/.test(path) || path.startsWith('/static/'))) return;
    faults.push(`request failed: ${r.url()} ${r.failure()?.errorText}`);
  });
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


// The serious and critical findings of axe-core on the page as it is now, one text each; with
// `all`, the findings of every impact. The library is evaluated by the browser itself, which
// the page's policy does not govern.
let axeSource = null;
export async function accessibilityFaults(page, { all = false } = {}) {
  axeSource ??= readFileSync(new URL('../../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  return result.violations
    .filter((v) => all || v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}) on ${page.url()}: ${v.help}: ${v.nodes.map(where).join(', ')}`);
}

// A node of a finding, with the colours and ratio when it is about contrast.
function where(node) {
  const d = node.any?.[0]?.data;
  const colours = d?.contrastRatio ? ` (${d.fgColor} on ${d.bgColor}: ${d.contrastRatio})` : '';
  return node.target.join(' ') + colours;
}

// The folder for a test file's screenshots: $KIV_SCREENSHOTS/<name> when set, else
// browser-screenshots/<name> beside the kiv binary (the build folder). Made when missing.
export function screenshotDir(name) {
  const root = process.env.KIV_SCREENSHOTS || join(dirname(kivBinary || '.'), 'browser-screenshots');
  const dir = join(root, name);
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Checks the page with axe-core in both colour schemes and saves a screenshot of each into
// `shots` as <name>-<scheme>.png.
export async function reviewPage(page, shots, name) {
  for (const scheme of ['dark', 'light']) {
    await page.emulateMedia({ colorScheme: scheme });
    assert.deepEqual(await accessibilityFaults(page), [], `accessibility of ${name} (${scheme})`);
    await page.screenshot({ path: join(shots, `${name}-${scheme}.png`), fullPage: true });
  }
}

// Signs a new person up in the browser context with the code the server logs, and leaves the
// page signed in on /rooms.
export async function signUpPerson(live, context, email, password) {
  const page = await context.newPage();
  const mark = live.server.log.length;
  await page.goto(`${live.server.url}/signup?next=%2Frooms`);
  await page.fill('input[name=email]', email);
  await page.fill('input[name=password]', password);
  await page.fill('input[name=confirm]', password);
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.waitForURL(/\/signup\/verify/);
  const line = await live.server.waitForLog(new RegExp(`to ${email.replace('.', '\\.')}: Confirm your vorla account: (\\d{6})$`), { from: mark, ms: 20000 });
  await page.fill('input[name=code]', line.match(/(\d{6})$/)[1]);
  await page.getByRole('button', { name: 'Confirm' }).click();
  await page.waitForURL(`${live.server.url}/rooms`);
  return page;
}
