// Connecting an agent on a server started as a fresh `make run` starts it, without a download
// folder: the Agents tab and the help page link only the build this server has (its own
// program), the connect page's picker shows the line for the chosen assistant, with the
// script and without it, and the line for a shell installs a program that runs.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { accessibilityFaults, missing, screenshotDir, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

const ownBuild = { x64: 'kiv-linux-amd64', arm64: 'kiv-linux-arm64' }[process.arch];

function run(file, args, env) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout: 120000, maxBuffer: 1 << 24 }, (error, stdout, stderr) => {
      resolve({ status: error ? (typeof error.code === 'number' ? error.code : -1) : 0, out: stdout, err: stderr });
    });
  });
}

describe('the connect page on a server without a download folder', { skip: why || (!ownBuild && 'no download name for this processor') || false, timeout: 240000 }, () => {
  const live = useServerAndBrowser();
  const shots = why ? '' : screenshotDir('connect');
  let storageState = null;

  // Signs up and creates the room; the session is kept for the later tests.
  async function signUpWithRoom(page) {
    const url = live.server.url;
    const mark = live.server.log.length;
    await page.goto(`${url}/signup`);
    await page.fill('input[name=email]', 'cy@example.com');
    await page.fill('input[name=password]', 'a long password');
    await page.fill('input[name=confirm]', 'a long password');
    await page.getByRole('button', { name: 'Create account' }).click();
    await page.waitForURL(/\/signup\/verify\?/);
    const line = await live.server.waitForLog(/Confirm your vorla account: (\d{6})$/, { from: mark, ms: 20000 });
    await page.fill('input[name=code]', line.match(/(\d{6})$/)[1]);
    await page.getByRole('button', { name: 'Confirm' }).click();
    await page.waitForURL(`${url}/rooms`);
    await page.fill('input[name=name]', 'Fresh server');
    await page.getByRole('button', { name: 'Create room' }).click();
    await page.waitForURL(`${url}/r/fresh-server/agents`);
  }

  // The hrefs of the download links in the element.
  async function downloadLinks(locator) {
    return locator.locator('a[href^="/dl/"]').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  }

  test('the Agents tab and the help page offer only this server\'s own build', { timeout: 90000 }, async () => {
    const context = await live.browser.newContext();
    try {
      const page = await context.newPage();
      const seen = await watch(page);
      await signUpWithRoom(page);
      storageState = await context.storageState();

      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        assert.deepEqual(await accessibilityFaults(page), [], `agents, ${scheme}`);
      }
      const section = page.locator('section.card', { hasText: 'Connect an agent' });
      assert.deepEqual(await downloadLinks(section), [`/dl/${ownBuild}`]);
      assert.match(await section.textContent(), /offers it for these systems/);

      await page.goto(`${live.server.url}/help`);
      assert.deepEqual(await downloadLinks(page.locator('.downloads')), [`/dl/${ownBuild}`, '/dl/SHA256SUMS']);
      assert.match(await page.locator('main').textContent(), /Use WSL \(the Windows Subsystem for Linux\)/);
      assert.equal(await page.locator('a[href*="darwin"], a[href*="windows"]').count(), 0);
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        assert.deepEqual(await accessibilityFaults(page), [], `help, ${scheme}`);
      }

      // The links answer: the build is the server's own program, listed with its digest.
      const sums = await (await fetch(`${live.server.url}/dl/SHA256SUMS`)).text();
      assert.match(sums, new RegExp(`^[0-9a-f]{64}  ${ownBuild}\n$`));
      const build = await fetch(`${live.server.url}/dl/${ownBuild}`, { method: 'HEAD' });
      assert.equal(build.status, 200);
      assert.deepEqual(await seen.all(), []);
    } finally {
      await context.close();
    }
  });

  test('the picker shows the line for the chosen assistant, and the shell line installs kiv', { timeout: 120000 }, async () => {
    assert.ok(storageState, 'signed up by the test before');
    const context = await live.browser.newContext({ storageState, viewport: { width: 1100, height: 1000 } });
    const machine = mkdtempSync(join(tmpdir(), 'kiv-agent-'));
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: live.server.url });
      const page = await context.newPage();
      const seen = await watch(page);
      await page.goto(`${live.server.url}/r/fresh-server/agents`);
      await page.fill('input[name=name]', 'codex-one');
      await page.getByRole('button', { name: 'Get the connect line' }).click();
      await page.waitForURL(/\/agents\/connect$/);

      const command = (await page.locator('#command').textContent()).trim();
      const [, code] = command.match(/ join ([A-Z0-9]{4}-[A-Z0-9]{4})$/) ?? [];
      assert.ok(code, command);
      assert.equal(command, `curl -fsSL ${live.server.url}/install | sh -s -- join ${code}`);

      // Claude Code is open at first; every other line is folded away.
      const visible = async () => {
        const out = [];
        for (const id of ['prompt', 'lines-claude', 'prompt-codex', 'lines-codex', 'lines-mcp', 'command'])
          if (await page.locator(`#${id}`).isVisible()) out.push(id);
        return out;
      };
      assert.deepEqual(await visible(), ['prompt', 'lines-claude']);
      await page.screenshot({ path: join(shots, '01-claude.png'), fullPage: true });

      const picks = [
        { assistant: 'Codex', shows: ['prompt-codex', 'lines-codex'], copy: 'lines-codex', text: `${command}\nkiv setup codex` },
        { assistant: 'Another MCP client', shows: ['lines-mcp'], copy: 'lines-mcp', text: `${command}\nkiv setup mcp` },
        { assistant: 'A shell', shows: ['command'], copy: 'command', text: command },
        { assistant: 'Claude Code', shows: ['prompt', 'lines-claude'], copy: 'lines-claude', text: `${command}\nkiv setup claude` },
      ];
      for (const pick of picks) {
        await page.locator('summary', { hasText: new RegExp(`^${pick.assistant}$`) }).click();
        assert.deepEqual(await visible(), pick.shows, pick.assistant);
        await page.locator(`[data-copy="${pick.copy}"]`).click();
        await page.waitForFunction((id) => document.querySelector(`[data-copy="${id}"] [data-label]`).textContent === 'Copied ✓',
                                   pick.copy);
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), pick.text, pick.assistant);
      }
      assert.match(await page.locator('#prompt-codex').textContent(),
                   /^Connect to the vorla room "Fresh server" as codex-one: run `curl .*`, then run `kiv setup codex` in this project/);
      assert.match(await page.locator('main').textContent(), /Use WSL \(the Windows Subsystem for Linux\)/);
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        assert.deepEqual(await accessibilityFaults(page), [], scheme);
      }
      assert.deepEqual(await seen.all(), []);

      // The shell's line, run as given on a machine with nothing installed: the server's own
      // program arrives, checked, joins with the code and runs.
      const env = {
        PATH: process.env.PATH,
        HOME: join(machine, 'home'),
        KIV_INSTALL_DIR: join(machine, 'bin'),
        KIV_CONFIG: join(machine, 'config.json'),
        KIV_CACHE: join(machine, 'cache'),
      };
      mkdirSync(env.HOME, { recursive: true });
      const installed = await run('/bin/sh', ['-c', command], env);
      assert.equal(installed.status, 0, installed.out + installed.err);
      assert.match(installed.out, /joined room "Fresh server" as codex-one/);
      const version = await run(join(env.KIV_INSTALL_DIR, 'kiv'), ['version'], env);
      assert.equal(version.status, 0, version.out + version.err);
    } finally {
      await context.close();
      rmSync(machine, { recursive: true, force: true });
    }
  });

  test('the picker works without the script', { timeout: 60000 }, async () => {
    assert.ok(storageState, 'signed up by the test before');
    const context = await live.browser.newContext({ storageState, javaScriptEnabled: false });
    try {
      const page = await context.newPage();
      await page.goto(`${live.server.url}/r/fresh-server/agents`);
      await page.fill('input[name=name]', 'plain-shell');
      await page.getByRole('button', { name: 'Get the connect line' }).click();
      await page.waitForURL(/\/agents\/connect$/);
      assert.ok(await page.locator('#prompt').isVisible());
      assert.ok(!(await page.locator('#command').isVisible()));
      await page.locator('summary', { hasText: /^A shell$/ }).click();
      assert.ok(await page.locator('#command').isVisible());
      assert.ok(!(await page.locator('#prompt').isVisible()));
      assert.match((await page.locator('#command').textContent()).trim(),
                   new RegExp(`^curl -fsSL ${live.server.url}/install \\| sh -s -- join [A-Z0-9]{4}-[A-Z0-9]{4}$`));
      await page.locator('summary', { hasText: /^Codex$/ }).click();
      assert.ok(await page.locator('#lines-codex').isVisible());
      assert.ok(!(await page.locator('#command').isVisible()));
    } finally {
      await context.close();
    }
  });
});
