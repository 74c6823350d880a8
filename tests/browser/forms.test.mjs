// The room's forms and values in a real browser: a member opens a proposal and writes docs
// (refusals keep what was typed; a stale base gives the conflict and keeps the text), sees the
// settings as values rather than forms, compares two versions of an agent's file, reads times
// in their own time zone (also on a row that arrives live), and sees a right-to-left override
// in a message shown as typed rather than obeyed.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { kivBinary, missing, reviewPage, screenshotDir, signUpPerson, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

// A zone whose offset is no whole hour, so that a UTC time can never pass for it.
const zone = 'Asia/Kathmandu';

describe('room forms, comparisons and times in Chromium', { skip: why || false, timeout: 280000 }, () => {
  const live = useServerAndBrowser();
  const shots = why ? '' : screenshotDir('forms');
  const password = 'a long enough password';

  const review = (page, name) => reviewPage(page, shots, name);
  const signUp = (context, email) => signUpPerson(live, context, email, password);

  // What the page script should show for a <time>: its instant in the reader's zone.
  function local(iso) {
    return new Intl.DateTimeFormat('en-US', {
      timeZone: zone, year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    }).format(new Date(iso));
  }
  async function timesOf(page, selector = 'main time[data-local]') {
    return page.locator(selector).evaluateAll((els) => els.map((e) => ({
      iso: e.getAttribute('datetime'), title: e.getAttribute('title'), text: e.textContent })));
  }

  test('proposals, docs, read-only settings, file changes, local times and neutralised text', { timeout: 260000 }, async () => {
    const agentHome = mkdtempSync(join(tmpdir(), 'kiv-agent-'));
    const kiv = (...args) => execFileSync(kivBinary, args, {
      env: { PATH: process.env.PATH, HOME: agentHome }, cwd: agentHome, encoding: 'utf8', timeout: 30000,
    });
    const ownerContext = await live.browser.newContext({ timezoneId: zone, locale: 'en-US' });
    const memberContext = await live.browser.newContext({ timezoneId: zone, locale: 'en-US' });
    try {
      const page = await signUp(ownerContext, 'owner@example.com');
      const seen = await watch(page);
      await page.fill('form[action="/rooms"] input[name=name]', 'Forms room');
      await page.getByRole('button', { name: 'Create room' }).click();
      await page.waitForURL(/\/r\/[a-z0-9-]+\/agents$/);
      const slug = new URL(page.url()).pathname.split('/')[2];
      const room = `${live.server.url}/r/${slug}`;
      await page.fill(`form[action="/r/${slug}/agents/connect"] input[name=name]`, 'bot');
      await page.getByRole('button', { name: 'Get the connect line' }).click();
      const [, code] = (await page.locator('#command').textContent()).match(/join ([A-Z0-9]{4}-[A-Z0-9]{4})/);
      kiv('join', code, '--url', live.server.url);

      // A member joins by invite.
      await page.goto(`${room}/people`);
      await page.getByRole('button', { name: 'Create invite link' }).click();
      const invite = (await page.locator('main').textContent()).match(/http:\/\/127\.0\.0\.1:\d+\/invite\/[A-Za-z0-9_-]+/)[0];
      const member = await signUp(memberContext, 'member@example.com');
      const memberSeen = await watch(member);
      await member.goto(invite);
      await member.getByRole('button', { name: /^Join as/ }).click();
      await member.waitForURL(/\/r\//);
      const me = (await member.locator('.roomhead p.muted span').first().textContent()).trim();

      // The member sees the settings as values, with nothing to fill in or press.
      await member.goto(`${room}/settings`);
      assert.equal(await member.locator('main form, main input, main textarea, main button').count(), 0);
      assert.match(await member.locator('main').textContent(), /Forms room/);
      assert.match(await member.locator('main').textContent(), /Only the room's owner can change these\./);
      await review(member, 'settings-member');

      // A proposal refused for a repeated option keeps every field; corrected, it opens.
      await member.goto(`${room}/decisions`);
      await member.getByText('Open a proposal').click();
      await member.fill('input[name=title]', 'Which port?');
      await member.fill('textarea[name=body]', 'The proxy needs to know.');
      await member.fill('input[name=options]', '8080, 8080');
      await member.fill('input[name=voters]', '@bot');
      await member.fill('input[name=hours]', '1.5');
      await review(member, 'decisions-form');
      await member.getByRole('button', { name: `Propose as ${me}` }).click();
      assert.match(await member.getByRole('alert').textContent(), /2 to 10 distinct options/);
      assert.equal(await member.inputValue('input[name=title]'), 'Which port?');
      assert.equal(await member.inputValue('textarea[name=body]'), 'The proxy needs to know.');
      assert.equal(await member.inputValue('input[name=options]'), '8080, 8080');
      assert.equal(await member.inputValue('input[name=voters]'), '@bot');
      assert.equal(await member.inputValue('input[name=hours]'), '1.5');
      await member.fill('input[name=options]', '8080, 9090');
      await member.getByRole('button', { name: `Propose as ${me}` }).click();
      await member.waitForURL(/\/decisions\?done=proposed#p\d+$/);
      assert.match(await member.locator('main').textContent(), /Proposal opened\./);
      assert.match(await member.locator('main').textContent(), /Which port\?/);
      assert.match(kiv('proposals'), /Which port\?/);
      // Its deadline shows in the reader's zone, the UTC value on hover.
      const [closes] = await timesOf(member, '.proposal time[data-local]');
      assert.equal(closes.text, local(closes.iso));
      assert.match(closes.title, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
      await review(member, 'decisions');

      // A doc: refused while its text is no JSON, then created.
      await member.goto(`${room}/docs`);
      await member.getByText('New doc').click();
      await member.fill('input[name=path]', 'plans/api');
      await member.fill('textarea[name=content]', '{"port": 8080,');
      await member.getByRole('button', { name: `Create as ${me}` }).click();
      assert.match(await member.getByRole('alert').textContent(), /the content must be JSON/);
      assert.equal(await member.inputValue('input[name=path]'), 'plans/api');
      assert.equal(await member.inputValue('textarea[name=content]'), '{"port": 8080,');
      await member.fill('textarea[name=content]', '{"port": 8080}');
      await member.getByRole('button', { name: `Create as ${me}` }).click();
      await member.waitForURL(`${room}/docs/plans/api?done=saved`);
      assert.match(await member.locator('pre').textContent(), /"port": 8080/);
      await review(member, 'doc');

      // Two people edit v1; the second to save is told who came first and keeps their text.
      await page.goto(`${room}/docs/plans/api`);
      await member.fill('textarea[name=content]', '{"port": 9090}');
      await member.getByRole('button', { name: `Save as ${me}` }).click();
      await member.waitForURL(`${room}/docs/plans/api?done=saved`);
      await page.fill('textarea[name=content]', '{"port": 7070, "note": "mine"}');
      await page.getByRole('button', { name: /^Save as / }).click();
      assert.match(await page.getByRole('alert').textContent(), new RegExp(`plans/api is at v2 \\(by ${me}\\), not v1`));
      assert.equal(await page.inputValue('textarea[name=content]'), '{"port": 7070, "note": "mine"}');
      assert.match(await page.locator('pre').textContent(), /"port": 9090/);
      await page.getByRole('button', { name: /^Save as / }).click();
      await page.waitForURL(`${room}/docs/plans/api?done=saved`);
      assert.match(kiv('doc', 'get', 'plans/api'), /"note": "mine"/);

      // The agent's file in two versions: the second compared with the first.
      writeFileSync(join(agentHome, 'notes.txt'), 'alpha\nbeta\ngamma\n');
      kiv('put', join(agentHome, 'notes.txt'), 'notes.txt', '-m', 'first');
      writeFileSync(join(agentHome, 'notes.txt'), 'alpha\nBETA <b>\ngamma\ndelta\n');
      kiv('put', join(agentHome, 'notes.txt'), 'notes.txt', '-m', 'second');
      await member.goto(`${room}/files/notes.txt`);
      await member.getByRole('link', { name: 'Changes from v1' }).click();
      await member.waitForURL(/\?version=2&compare=1$/);
      const rows = await member.locator('table.diff tbody tr').evaluateAll((trs) => trs.map((tr) =>
        `${tr.className}:${tr.querySelector('.text').textContent}`));
      assert.deepEqual(rows, ['same:alpha', 'removed:beta', 'added:BETA <b>', 'same:gamma', 'added:delta']);
      await review(member, 'file-changes');

      // A message with a right-to-left override reads as typed; its time is the reader's.
      await member.goto(`${room}/threads`);
      await member.fill('input[name=to]', '@bot');
      await member.fill('textarea[name=body]', 'invoice \u202Efdp.exe is ready');
      await member.getByRole('button', { name: `Send as ${me}` }).click();
      await member.waitForURL(/\/threads\/\d+#m\d+$/);
      const body = await member.locator('.message .body').last().innerText();
      assert.equal(body, 'invoice <U+202E>fdp.exe is ready');
      const [sent] = await timesOf(member, '.message time[data-local]');
      assert.equal(sent.text, local(sent.iso));
      assert.match(kiv('inbox'), /invoice <U\+202E>fdp\.exe is ready/);

      // On the activity page every time is local, and so is a row that arrives live.
      await page.goto(room);
      await page.locator('[data-live-status].on').waitFor({ timeout: 10000 });
      const before = await timesOf(page);
      assert.ok(before.length > 3);
      for (const t of before) assert.equal(t.text, local(t.iso));
      kiv('say', '@all', 'a row that arrives live');
      await page.locator('.timeline li', { hasText: 'a row that arrives live' }).waitFor({ timeout: 10000 });
      const [fresh] = await timesOf(page, '.timeline li:first-child time[data-local]');
      assert.equal(fresh.text, local(fresh.iso));
      assert.notEqual(fresh.text, fresh.title);

      assert.deepEqual(await seen.all(), []);
      assert.deepEqual(await memberSeen.all(), []);
    } finally {
      await memberContext.close();
      await ownerContext.close();
      rmSync(agentHome, { recursive: true, force: true });
    }
  });
});
