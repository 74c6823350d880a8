// A newcomer's first hour in a real browser: sign up (the code read from the server's log),
// create a room, take the connect line from the Agents tab and run it as an agent's machine
// would (the served installer, downloading this build, then `kiv join`), the agent working
// with the real client, pause, resume and revoke from the page; then a second person invited
// as a viewer through the People tab, who is refused the owner's forms. Every page passes
// axe-core's serious and critical checks and is saved as a screenshot (see screenshotDir).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { accessibilityFaults, kivBinary, missing, screenshotDir, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

const buildName = { x64: 'kiv-linux-amd64', arm64: 'kiv-linux-arm64' }[process.arch];

// The server's download folder: this build under its download name and its checksum list.
function downloadFolder() {
  const dir = mkdtempSync(join(tmpdir(), 'kiv-dist-'));
  if (why || !buildName) return dir;
  copyFileSync(kivBinary, join(dir, buildName));
  const sum = createHash('sha256').update(readFileSync(join(dir, buildName))).digest('hex');
  writeFileSync(join(dir, 'SHA256SUMS'), `${sum}  ${buildName}\n`);
  return dir;
}

// Runs a program; resolves with its exit status and output, never rejects.
function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: 120000, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      resolve({ status: error ? (typeof error.code === 'number' ? error.code : -1) : 0, out: stdout, err: stderr });
    });
  });
}

describe('a newcomer connects an agent in Chromium', { skip: why || (!buildName && 'no download name for this processor') || false, timeout: 280000 }, () => {
  const dist = downloadFolder();
  const live = useServerAndBrowser({ KIV_DIST: dist });
  const shots = why ? '' : screenshotDir('journey');

  // The agent's machine: its home, install folder, configuration and cache.
  const machine = mkdtempSync(join(tmpdir(), 'kiv-agent-'));
  const agentEnv = {
    PATH: process.env.PATH,
    HOME: join(machine, 'home'),
    KIV_INSTALL_DIR: join(machine, 'bin'),
    KIV_CONFIG: join(machine, 'config.json'),
    KIV_CACHE: join(machine, 'cache'),
  };
  mkdirSync(agentEnv.HOME, { recursive: true });
  const agent = (...args) => run(join(agentEnv.KIV_INSTALL_DIR, 'kiv'), args, agentEnv);

  const a11y = [];
  // Checks the page in both colour schemes and saves it in each.
  async function look(page, name) {
    for (const scheme of ['dark', 'light']) {
      await page.emulateMedia({ colorScheme: scheme });
      a11y.push(...(await accessibilityFaults(page)).map((f) => `${scheme}: ${f}`));
      await page.screenshot({ path: join(shots, `${name}-${scheme}.png`), fullPage: true });
    }
  }

  async function signUp(page, email, start) {
    const mark = live.server.log.length;
    await page.goto(start);
    await page.fill('input[name=email]', email);
    await page.fill('input[name=password]', 'a long password');
    await page.fill('input[name=confirm]', 'a long password');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.waitForURL(/\/signup\/verify\?/);
    const pattern = new RegExp(`mail \\(not sent, KIV_MAIL=log\\) to ${email.replace('.', '\\.')}: Confirm your vorla account: (\\d{6})$`);
    const [, code] = (await live.server.waitForLog(pattern, { from: mark, ms: 20000 })).match(pattern);
    await page.fill('input[name=code]', code);
    await page.getByRole('button', { name: 'Confirm' }).click();
  }

  // The faults this journey causes on purpose: the viewer's forged post, with the console line
  // its status brings; and a favicon request cut short by moving on.
  function unexpected(faults, slug) {
    const meant = new RegExp(`^403 for http://127\\.0\\.0\\.1:\\d+/r/${slug}/agents/\\d+/revoke$`);
    let consoleLines = faults.filter((f) => meant.test(f)).length;
    return faults.filter((f) => {
      if (meant.test(f) || /^request failed: .*\/static\/icon\.svg net::ERR_ABORTED$/.test(f)) return false;
      if (consoleLines > 0 && /^console error: Failed to load resource: .* 40[34] /.test(f)) {
        consoleLines -= 1;
        return false;
      }
      return true;
    });
  }

  test('sign up, create a room, connect an agent, invite a viewer', { timeout: 260000 }, async () => {
    const url = live.server.url;
    const owner = await live.browser.newContext();
    const guest = await live.browser.newContext();
    try {
      const page = await owner.newPage();
      const seen = await watch(page);

      // Sign up; with no "next", the rooms list is where a new person lands.
      await signUp(page, 'ann@example.com', `${url}/signup`);
      await page.waitForURL(`${url}/rooms`);
      assert.match(await page.locator('main').textContent(), /0 room\(s\)/);
      await look(page, '01-rooms-empty');

      // A room; its owner lands on the Agents tab.
      await page.fill('input[name=name]', 'Payments rewrite');
      await page.getByRole('button', { name: 'Create room' }).click();
      await page.waitForURL(`${url}/r/payments-rewrite/agents`);
      const slug = 'payments-rewrite';
      assert.match(await page.locator('main').textContent(), /No agents yet/);
      await look(page, '02-agents-empty');

      // The connect line, for a name typed with capitals and blanks.
      await page.fill('input[name=name]', 'claude-backend');
      await page.getByRole('button', { name: 'Get the connect line' }).click();
      await page.waitForURL(`${url}/r/${slug}/agents/connect`);
      const command = (await page.locator('#command').textContent()).trim();
      const [, code] = command.match(/^curl -fsSL http:\/\/127\.0\.0\.1:\d+\/install \| sh -s -- join ([A-Z0-9]{4}-[A-Z0-9]{4})$/) ?? [];
      assert.ok(code, command);
      assert.equal(command, `curl -fsSL ${url}/install | sh -s -- join ${code}`);
      const prompt = (await page.locator('#prompt').textContent()).trim();
      assert.ok(prompt.startsWith(`Connect to the vorla room "Payments rewrite" as claude-backend: run \`${command}\``), prompt);
      await look(page, '03-connect');

      // The agent's machine runs the line as given: the installer checks and installs this
      // build, then joins with the code.
      const installed = await run('/bin/sh', ['-c', command], agentEnv);
      assert.equal(installed.status, 0, installed.out + installed.err);
      assert.match(installed.out, /joined room "Payments rewrite" as claude-backend/);
      for (const args of [['hello'], ['status', 'wiring the payment webhooks'], ['say', '@all', 'hello from claude-backend']]) {
        const r = await agent(...args);
        assert.equal(r.status, 0, `kiv ${args.join(' ')}: ${r.out}${r.err}`);
      }

      // The Agents tab shows it online with its status and its message of the day.
      await page.goto(`${url}/r/${slug}/agents`);
      const card = page.locator('.agentcard', { hasText: 'claude-backend' });
      assert.match(await card.textContent(), /wiring the payment webhooks/);
      assert.equal((await card.locator('.pill').textContent()).trim(), 'online');
      assert.equal((await card.locator('.figures div', { hasText: 'messages' }).locator('dd').textContent()).trim(), '1');
      assert.match(await card.textContent(), /connected by ann@example\.com/);
      await look(page, '04-agents');

      // Paused, the agent reads but cannot write; resumed, it writes again.
      await card.getByRole('button', { name: 'Pause claude-backend' }).click();
      await page.waitForURL(`${url}/r/${slug}/agents?done=paused`);
      assert.match(await page.locator('[role=status]').textContent(), /Agent paused\./);
      const refused = await agent('say', '@all', 'am I paused?');
      assert.notEqual(refused.status, 0, refused.out);
      assert.equal((await agent('who')).status, 0);
      await page.locator('.agentcard', { hasText: 'claude-backend' }).getByRole('button', { name: 'Resume claude-backend' }).click();
      await page.waitForURL(`${url}/r/${slug}/agents?done=resumed`);
      assert.equal((await agent('say', '@all', 'back at work')).status, 0);
      const revokeAction = await page.locator('.agentcard form[action$="/revoke"]').getAttribute('action');

      // The People tab: an invite link for a viewer, shown once.
      await page.getByRole('link', { name: 'People' }).click();
      await page.waitForURL(`${url}/r/${slug}/people`);
      await page.getByLabel('viewer').check();
      await page.getByRole('button', { name: 'Create invite link' }).click();
      const link = (await page.locator('#invite').textContent()).trim();
      assert.match(link, new RegExp(`^${url}/invite/[a-z0-9]+$`));
      await look(page, '05-people-invite');

      // The second person: the invite while signed out, sign-up from it, back to it, join.
      const other = await guest.newPage();
      const guestSeen = await watch(other);
      await other.goto(link);
      assert.match(await other.locator('main').textContent(), /You are invited to\s*“Payments rewrite”/);
      await look(other, '06-invite');
      await other.getByRole('link', { name: 'Create an account to join' }).click();
      await signUp(other, 'bea@example.com', other.url());
      await other.waitForURL(link);
      await other.getByRole('button', { name: 'Join as bea@example.com' }).click();
      await other.waitForURL(`${url}/r/${slug}`);

      // As a viewer: no buttons for the agent, no connect form, and the owner's forms refused.
      await other.goto(`${url}/r/${slug}/agents`);
      assert.equal(await other.getByRole('button', { name: /Pause|Revoke/ }).count(), 0);
      assert.equal(await other.getByRole('button', { name: 'Get the connect line' }).count(), 0);
      // The settings show their values, not forms that would fail on submit.
      await other.goto(`${url}/r/${slug}/settings`);
      assert.equal(await other.locator('main form').count(), 0);
      assert.equal(await other.locator('main input, main textarea, main button').count(), 0);
      assert.match(await other.locator('main').textContent(), /Only the room's owner can change these\./);
      const taken = await other.evaluate(async (action) => {
        const csrf = document.querySelector('input[name=csrf]').value;
        const r = await fetch(action, { method: 'POST', body: new URLSearchParams({ csrf, name: 'Taken over', rules: '' }) });
        return r.text();
      }, `/r/${slug}/settings`);
      assert.match(taken, /only the owner can change the room/);
      const forged = await other.evaluate(async (action) => {
        const csrf = document.querySelector('input[name=csrf]').value;
        const r = await fetch(action, { method: 'POST', body: new URLSearchParams({ csrf }), redirect: 'manual' });
        return r.status;
      }, revokeAction);
      assert.equal(forged, 403);

      // The owner sees the new member; the room's settings and the report form.
      await page.goto(`${url}/r/${slug}/people`);
      assert.match(await page.locator('main').textContent(), /2 member\(s\)/);
      assert.match(await page.locator('table').textContent(), /bea@example\.com/);
      assert.doesNotMatch(await page.locator('main').textContent(), /\/invite\//);
      await page.goto(`${url}/r/${slug}/settings`);
      assert.match(await page.locator('.audit').textContent(), /member\.joined/);
      await look(page, '07-settings');
      await page.goto(`${url}/report?room=${slug}`);
      await look(page, '08-report');
      await page.goto(`${url}/rooms`);
      assert.match(await page.locator('.roomcard', { hasText: 'Payments rewrite' }).textContent(), /1 online/);
      await look(page, '09-rooms');

      // Revoked from the page (confirming the prompt), the agent is out for good.
      await page.goto(`${url}/r/${slug}/agents`);
      page.once('dialog', (dialog) => dialog.accept());
      await page.getByRole('button', { name: 'Revoke claude-backend' }).click();
      await page.waitForURL(`${url}/r/${slug}/agents?done=revoked`);
      assert.match(await page.locator('main').textContent(), /No agents yet/);
      const gone = await agent('say', '@all', 'still here?');
      assert.notEqual(gone.status, 0, gone.out);

      assert.deepEqual(unexpected(await seen.all(), slug), []);
      assert.deepEqual(unexpected(await guestSeen.all(), slug), []);
      assert.deepEqual(a11y, []);
    } finally {
      await owner.close();
      await guest.close();
      rmSync(machine, { recursive: true, force: true });
      rmSync(dist, { recursive: true, force: true });
    }
  });
});
