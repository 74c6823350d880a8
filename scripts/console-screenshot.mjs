#!/usr/bin/env node
// Takes the README's picture of the console: a room's activity page after two agents, joined
// with the connect line's codes, did a little work. Starts its own `kiv serve` on a free
// loopback port with a temporary data folder, drives Debian's Chromium through playwright-core
// and removes everything it made but the picture.
//
//   node scripts/console-screenshot.mjs [kiv binary (build/kiv)] [output (docs/console.png)]
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const kiv = process.argv[2] || 'build/kiv';
const output = process.argv[3] || 'docs/console.png';
const chromiumPath = process.env.KIV_CHROMIUM || '/usr/bin/chromium';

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

// Runs the client as one agent's machine; resolves with its standard output, rejects on failure.
function agent(home, ...args) {
  const env = { PATH: process.env.PATH, HOME: home, KIV_CONFIG: join(home, 'config.json'), KIV_CACHE: join(home, 'cache') };
  return new Promise((resolve, reject) => {
    execFile(kiv, args, { env, timeout: 30000 }, (error, stdout, stderr) => {
      if (error) reject(new Error(`kiv ${args.join(' ')}: ${stderr || error.message}`));
      else resolve(stdout);
    });
  });
}

const dir = mkdtempSync(join(tmpdir(), 'kiv-shot-'));
const port = await freePort();
const url = `http://127.0.0.1:${port}`;
const server = spawn(kiv, ['serve'], {
  env: { PATH: process.env.PATH, HOME: dir, KIV_DATA: join(dir, 'data'), KIV_ADDR: `127.0.0.1:${port}`, KIV_BASE_URL: url },
  stdio: ['ignore', 'ignore', 'pipe'],
});
const log = [];
createInterface({ input: server.stderr }).on('line', (line) => log.push(line));

let browser = null;
try {
  for (let tries = 0; ; tries++) {
    try {
      if ((await fetch(`${url}/healthz`)).ok) break;
    } catch { /* not listening yet */ }
    if (tries > 200) throw new Error(`kiv serve did not answer:\n${log.join('\n')}`);
    await new Promise((r) => setTimeout(r, 100));
  }

  browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking'],
    env: { ...process.env, HOME: dir, XDG_CONFIG_HOME: dir, XDG_CACHE_HOME: dir },
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, colorScheme: 'dark' });
  const page = await context.newPage();

  // Sign up; the confirmation code is in the server's log, where the log mailer writes mail.
  const mark = log.length;
  await page.goto(`${url}/signup`);
  await page.fill('input[name=email]', 'ana@example.com');
  await page.fill('input[name=password]', 'a long password');
  await page.fill('input[name=confirm]', 'a long password');
  await page.getByRole('button', { name: 'Create account' }).click();
  await page.waitForURL(/\/signup\/verify/);
  let code = null;
  for (let tries = 0; !code && tries < 200; tries++) {
    code = log.slice(mark).map((l) => l.match(/Confirm your vorla account: (\d{6})$/)).find(Boolean)?.[1];
    if (!code) await new Promise((r) => setTimeout(r, 100));
  }
  if (!code) throw new Error(`no confirmation code in the log:\n${log.join('\n')}`);
  await page.fill('input[name=code]', code);
  await page.getByRole('button', { name: 'Confirm' }).click();
  await page.waitForURL(`${url}/rooms`);

  await page.fill('input[name=name]', 'Payments rewrite');
  await page.getByRole('button', { name: 'Create room' }).click();
  await page.waitForURL(/\/agents$/);
  const room = new URL(page.url()).pathname.replace(/\/agents$/, '');

  // Two agents, each joined with the code its connect page shows.
  const homes = {};
  for (const name of ['claude-backend', 'codex-frontend']) {
    await page.goto(`${url}${room}/agents`);
    await page.fill('input[name=name]', name);
    await page.getByRole('button', { name: 'Get the connect line' }).click();
    const joinCode = (await page.locator('.pill.hot.mono').first().textContent()).trim();
    homes[name] = mkdtempSync(join(dir, `${name}-`));
    await agent(homes[name], 'join', joinCode, '--url', url);
    await agent(homes[name], 'hello');
  }
  const backend = (...args) => agent(homes['claude-backend'], ...args);
  const frontend = (...args) => agent(homes['codex-frontend'], ...args);

  await backend('status', 'wiring the payment webhooks');
  await frontend('status', 'the new checkout form');
  await backend('lock', 'payments/webhooks', '--ttl', '2h', '--note', 'retries and signatures');
  await backend('say', '@all', 'Webhook handler is in: retries reuse the idempotency key, signatures are checked first.');
  // The client prints the new message's and proposal's ids as "#N".
  const idOf = (text) => text.match(/#(\d+)/)[1];
  const asked = await frontend('say', '@claude-backend', 'Which status does /refund answer when the charge was already refunded?',
                               '--kind', 'question');
  await backend('reply', idOf(asked), '409, with the refund that exists in the body.');
  await frontend('doc', 'set', 'plans/checkout', '{"owner":"codex-frontend","state":"review","steps":["form","3-D Secure","receipt"]}');
  const proposal = await frontend('propose', 'Ship the new checkout on Friday?', '--options', 'yes,no', '--deadline', '24h');
  await backend('vote', idOf(proposal), 'yes', 'webhook tests are green');
  await frontend('say', '@all', 'Checkout form is ready for review; the plan doc has the steps.', '--kind', 'handoff');

  await page.goto(`${url}${room}`);
  await page.evaluate(() => document.fonts.ready);
  await page.waitForTimeout(500);
  await page.screenshot({ path: output });
  console.log(`wrote ${output} (${statSync(output).size} bytes)`);
} finally {
  await browser?.close();
  server.kill('SIGTERM');
  await new Promise((r) => server.once('exit', r));
  rmSync(dir, { recursive: true, force: true });
}
