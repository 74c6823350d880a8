// The console's page frame in a real browser, in a room whose names are as long as the rules
// allow: a thread page that shows an agent's reply without a reload; every page at a phone's
// width (390 px) no wider than the screen, with the current tab in view and cut names whole in
// their title; the styled not-found page and compressed, revalidated static files; and axe-core
// finding nothing of any impact on any page, signed out and signed in, in both colour schemes,
// with a skip link and focus rings that no scrolling container cuts off.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { accessibilityFaults, kivBinary, missing, screenshotDir, signUpPerson, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

// As long as each rule allows, and without a blank to break at.
const email = 'maximilian.alexander.longname@engineering-department.example.com';
const roomName = 'Platform-migration-and-infrastructure-coordination-room-26';
const agentName = 'claude-integration-runner-for-migrations';
const docPath = 'plans/the-migration-of-the-platform-to-the-new-cluster/api-endpoints';
const filePath = 'src/components/deeply/nested/folder/structure/with-a-rather-long-file-name-for-widths.ts';
const blobTag = 'nightly-build-artifacts-for-the-platform-migration-2026-12-18';
const lockName = 'deploy:production-cluster-eu-west-with-a-long-name';
const joinCode = 'WXYZ-2345';
const password = 'a long enough password';
const phone = { width: 390, height: 844 };

describe('the console frame in Chromium', { skip: why || false, timeout: 290000 }, () => {
  const live = useServerAndBrowser();
  const shots = why ? '' : screenshotDir('console');
  const agentHome = why ? '' : mkdtempSync(join(tmpdir(), 'kiv-agent-'));
  const agentEnv = { PATH: process.env.PATH, HOME: agentHome, KIV_CONFIG: join(agentHome, 'config.json') };
  const kiv = (...args) => execFileSync(kivBinary, args, { env: agentEnv, cwd: agentHome, encoding: 'utf8', timeout: 30000 });
  // Filled by the set-up below.
  const room = { slug: '', path: '', me: '', thread: 0, token: '', cookies: [] };

  after(() => { if (agentHome) rmSync(agentHome, { recursive: true, force: true }); });

  // Signs the person up, makes the room, connects the agent and has it fill every tab.
  before(async () => {
    const context = await live.browser.newContext();
    try {
      const page = await signUpPerson(live, context, email, password);
      await page.fill('form[action="/rooms"] input[name=name]', roomName);
      await page.getByRole('button', { name: 'Create room' }).click();
      await page.waitForURL(/\/r\/[a-z0-9-]+\/agents$/);
      room.slug = new URL(page.url()).pathname.split('/')[2];
      room.path = `${live.server.url}/r/${room.slug}`;
      room.me = (await page.locator('.roomhead .me').textContent()).trim();
      room.cookies = await context.cookies();

      // The agent's join code, written as the operator's tools would.
      const hash = createHash('sha256').update(joinCode).digest('hex');
      execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', join(live.server.dataDir, 'kiv.db')], {
        input: `INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at)
                  SELECT r.id, '${hash}', '${agentName}', r.owner_id, unixepoch(), unixepoch() + 3600
                  FROM rooms r WHERE r.slug = '${room.slug}';`,
      });
      kiv('join', joinCode, '--url', live.server.url);
      const config = JSON.parse(readFileSync(agentEnv.KIV_CONFIG, 'utf8'));
      room.token = config.profiles[config.default].token;
      kiv('status', 'moving the deployment scripts of the whole platform to the new cluster');
      kiv('say', '@all', 'Which port should the API of the migrated service listen on after the move?', '--kind', 'question');
      kiv('propose', 'Ship the migration of the platform on Friday after the freeze?', '--voters', `@${room.me}`);
      kiv('doc', 'set', docPath, '{"port": 8080, "owner": "the-integration-runner-of-the-platform-migration"}');
      writeFileSync(join(agentHome, 'widths.ts'), 'export const widths = [390, 768, 1280];\n'.repeat(20));
      kiv('put', join(agentHome, 'widths.ts'), filePath, '-m', 'the first version of a file with a very long path');
      kiv('blob', 'put', join(agentHome, 'widths.ts'), '--tag', blobTag);
      kiv('lock', lockName, '--note', 'rolling out the new version of everything to the production cluster');
      await page.goto(`${room.path}/threads`);
      room.thread = Number((await page.locator('a.thread').first().getAttribute('href')).split('/').pop());
    } finally {
      await context.close();
    }
  }, { timeout: 120000 });

  async function signedIn(options = {}) {
    const context = await live.browser.newContext(options);
    await context.addCookies(room.cookies);
    return context;
  }

  // Every page of a signed-in person, by a short name.
  function roomPages() {
    return {
      rooms: `${live.server.url}/rooms`,
      account: `${live.server.url}/account`,
      activity: room.path,
      threads: `${room.path}/threads`,
      thread: `${room.path}/threads/${room.thread}`,
      decisions: `${room.path}/decisions`,
      docs: `${room.path}/docs`,
      doc: `${room.path}/docs/${docPath}`,
      files: `${room.path}/files`,
      file: `${room.path}/files/${filePath}`,
      blobs: `${room.path}/blobs`,
      locks: `${room.path}/locks`,
      agents: `${room.path}/agents`,
      people: `${room.path}/people`,
      settings: `${room.path}/settings`,
    };
  }

  test('a thread page shows an agent\'s reply without a reload', { timeout: 60000 }, async () => {
    const context = await signedIn();
    try {
      const page = await context.newPage();
      const seen = await watch(page);
      await page.goto(`${room.path}/threads/${room.thread}`);
      await page.waitForSelector('[data-live-status].on');
      assert.equal((await page.locator('[data-live-status] [data-label]').textContent()).trim(), 'live');
      const before = await page.locator('ol.messages > li').count();

      const r = await fetch(`${live.server.url}/v1/r/${room.slug}/messages`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${room.token}` },
        body: JSON.stringify({ to: [room.me], body: 'Port 8080, <b>as before</b>.', kind: 'answer', reply_to: room.thread }),
      });
      assert.equal(r.status, 201);
      const sent = await r.json();
      // Another thread's message never shows here.
      await fetch(`${live.server.url}/v1/r/${room.slug}/messages`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${room.token}` },
        body: JSON.stringify({ to: ['all'], body: 'unrelated news' }),
      });

      const row = page.locator(`#m${sent.id}`);
      await row.waitFor({ timeout: 10000 });
      assert.match(await row.textContent(), /Port 8080, <b>as before<\/b>\./);
      assert.match(await row.getAttribute('class'), /\bfresh\b/);
      assert.equal(await page.locator('ol.messages > li').count(), before + 1);
      assert.equal(await page.locator('ol.messages > li').last().getAttribute('id'), `m${sent.id}`);
      // A reply now answers the newest message; the page never reloaded.
      assert.equal(await page.locator('input[name=reply_to]').inputValue(), String(sent.id));
      await page.waitForTimeout(500);
      assert.doesNotMatch(await page.locator('main').textContent(), /unrelated news/);
      // The same row as a reload draws, but for the readers' marks: the reload itself reads the
      // message, so those differ by design.
      const unmarked = (el) => { el.classList.remove('fresh'); el.querySelector('ul.marks')?.remove(); return el.outerHTML; };
      const liveHTML = await row.evaluate(unmarked);
      await page.reload();
      assert.equal(await page.locator(`#m${sent.id}`).evaluate(unmarked), liveHTML);
      assert.deepEqual(await seen.all(), []);
    } finally {
      await context.close();
    }
  });

  test('every page fits a 390 px screen with the current tab in view', { timeout: 90000 }, async () => {
    const context = await signedIn({ viewport: phone, isMobile: true, hasTouch: true });
    const faults = [];
    try {
      const page = await context.newPage();
      const pages = roomPages();
      for (const [name, url] of Object.entries(pages)) {
        await page.goto(url);
        const look = await page.evaluate(() => {
          const out = { width: document.documentElement.scrollWidth, cut: [], tab: null, wide: [] };
          // When too wide, the smallest elements without which the page is narrower.
          if (out.width > innerWidth) {
            for (const el of document.querySelectorAll('body *')) {
              if (el.querySelector('*:not(svg *)')) continue;
              const keep = el.style.display;
              el.style.display = 'none';
              if (document.documentElement.scrollWidth < out.width)
                out.wide.push(`${el.tagName.toLowerCase()}.${el.className} "${el.textContent.trim().slice(0, 30)}"`);
              el.style.display = keep;
            }
          }
          // Text cut with an ellipsis names itself whole in its title.
          for (const el of document.querySelectorAll('body *')) {
            const s = getComputedStyle(el);
            if (s.textOverflow === 'ellipsis' && el.scrollWidth > el.clientWidth && el.title !== el.textContent.trim())
              out.cut.push(el.textContent.trim());
          }
          const tabs = document.querySelector('nav.tabs');
          if (tabs) {
            const bar = tabs.getBoundingClientRect();
            const current = tabs.querySelector('[aria-current]')?.getBoundingClientRect();
            const last = tabs.lastElementChild.getBoundingClientRect();
            out.tab = {
              scrolls: ['auto', 'scroll'].includes(getComputedStyle(tabs).overflowX),
              inView: !!current && current.left >= bar.left - 1 && current.right <= bar.right + 1,
              // Every tab can be reached: the bar holds them all within its scrolling width.
              reach: last.right - bar.left + tabs.scrollLeft <= tabs.scrollWidth + 1,
            };
          }
          return out;
        });
        if (look.width > phone.width) faults.push(`${name}: ${look.width} px wide (${look.wide.join(', ')})`);
        for (const text of look.cut) faults.push(`${name}: "${text}" is cut without its title`);
        if (look.tab && !(look.tab.scrolls && look.tab.reach)) faults.push(`${name}: not every tab can be reached`);
        if (look.tab && !look.tab.inView && name !== 'rooms' && name !== 'account') faults.push(`${name}: its tab is out of view`);
        await page.screenshot({ path: join(shots, `phone-${name}.png`), fullPage: true });
      }
      assert.deepEqual(faults, []);
    } finally {
      await context.close();
    }
  });

  test('unknown addresses get the not-found page; the API keeps its plain answer', { timeout: 30000 }, async () => {
    for (const context of [await live.browser.newContext(), await signedIn()]) {
      try {
        const page = await context.newPage();
        const seen = await watch(page);
        const response = await page.goto(`${live.server.url}/no/such/page`);
        assert.equal(response.status(), 404);
        assert.equal(response.headers()['content-type'], 'text/html; charset=utf-8');
        assert.match(response.headers()['content-security-policy'] ?? '', /script-src 'self'/);
        assert.equal(response.headers()['x-content-type-options'], 'nosniff');
        assert.equal(await page.title(), 'Page not found');
        assert.equal(await page.locator('html').getAttribute('lang'), 'en');
        assert.equal(await page.getByRole('heading', { level: 1 }).textContent(), 'Page not found');
        assert.equal(await page.locator('.topbar').count(), 1);
        // The 404 itself is the only fault.
        assert.deepEqual((await seen.all()).filter((f) => !/^404 for /.test(f) && !/^console error: .* 404 /.test(f)), []);
      } finally {
        await context.close();
      }
    }
    const api = await fetch(`${live.server.url}/v1/r/${room.slug}/no-such-route`);
    assert.equal(api.status, 404);
    assert.equal(await api.text(), '404 page not found\n');
  });

  test('static files go compressed with validators and revalidate with 304', { timeout: 30000 }, async () => {
    for (const path of ['/static/style.css', '/static/app.js', '/static/icons.svg']) {
      const packed = await fetch(live.server.url + path, { headers: { 'Accept-Encoding': 'gzip' } });
      assert.equal(packed.status, 200, path);
      assert.equal(packed.headers.get('content-encoding'), 'gzip', path);
      assert.equal(packed.headers.get('vary'), 'Accept-Encoding', path);
      const text = await packed.text();  // fetch unpacks it
      const plain = await fetch(live.server.url + path, { headers: { 'Accept-Encoding': 'identity' } });
      assert.equal(plain.headers.get('content-encoding'), null, path);
      assert.equal(await plain.text(), text, path);
      for (const [name, value] of [['If-None-Match', packed.headers.get('etag')],
                                   ['If-Modified-Since', packed.headers.get('last-modified')]]) {
        assert.ok(value, `${path} has no validator for ${name}`);
        const again = await fetch(live.server.url + path, { headers: { 'Accept-Encoding': 'gzip', [name]: value } });
        assert.equal(again.status, 304, `${path} with ${name}`);
        assert.equal(again.headers.get('vary'), 'Accept-Encoding');
      }
    }
  });

  test('axe-core finds nothing on any page in either colour scheme', { timeout: 200000 }, async () => {
    const found = [];
    async function review(page, name, url) {
      const response = await page.goto(url);
      assert.ok(response.status() < 500, `${name}: ${response.status()}`);
      for (const scheme of ['dark', 'light']) {
        await page.emulateMedia({ colorScheme: scheme });
        found.push(...(await accessibilityFaults(page, { all: true })).map((f) => `${name} (${scheme}): ${f}`));
        await page.screenshot({ path: join(shots, `${name}-${scheme}.png`), fullPage: true });
      }
    }
    const out = await live.browser.newContext();
    try {
      const page = await out.newPage();
      for (const [name, path] of [['landing', '/'], ['login', '/login'], ['signup', '/signup'], ['help', '/help'],
                                  ['terms', '/terms'], ['privacy', '/privacy'], ['not-found-out', '/nothing/here']])
        await review(page, name, live.server.url + path);
    } finally {
      await out.close();
    }
    const inside = await signedIn();
    try {
      const page = await inside.newPage();
      for (const [name, url] of Object.entries(roomPages())) await review(page, name, url);
      await review(page, 'not-found-in', `${room.path}/nothing/here`);
      await review(page, 'landing-in', `${live.server.url}/`);
    } finally {
      await inside.close();
    }
    assert.deepEqual(found, []);
  });

  test('a skip link leads past the header and no focus ring is cut off', { timeout: 90000 }, async () => {
    for (const viewport of [phone, { width: 1280, height: 900 }]) {
      const context = await signedIn({ viewport });
      try {
        const page = await context.newPage();
        await page.goto(`${room.path}/people`);
        await page.keyboard.press('Tab');
        const skip = await page.evaluate(() => {
          const el = document.activeElement;
          const r = el.getBoundingClientRect();
          return { text: el.textContent.trim(), shown: r.top >= 0 && r.bottom <= innerHeight && r.width > 1 };
        });
        assert.deepEqual(skip, { text: 'Skip to content', shown: true });
        await page.keyboard.press('Enter');
        assert.equal(await page.evaluate(() => document.activeElement.id), 'content');

        const faults = [];
        for (const [name, url] of Object.entries(roomPages())) {
          await page.goto(url);
          for (let i = 0; i < 80; i++) {
            await page.keyboard.press('Tab');
            const state = await page.evaluate(() => {
              const el = document.activeElement;
              if (!el || el === document.body) return { done: true };
              const what = `${el.tagName.toLowerCase()} "${(el.textContent || el.getAttribute('aria-label') || el.name || '').trim().slice(0, 40)}"`;
              const s = getComputedStyle(el);
              if (s.outlineStyle === 'none' || parseFloat(s.outlineWidth) === 0) return { fault: `${what} shows no focus ring` };
              const grow = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);
              const r = el.getBoundingClientRect();
              for (let a = el.parentElement; a && a !== document.documentElement && a !== document.body; a = a.parentElement) {
                const c = getComputedStyle(a);
                if (c.overflowX === 'visible' && c.overflowY === 'visible') continue;
                const b = a.getBoundingClientRect();
                const left = b.left + a.clientLeft, top = b.top + a.clientTop;
                const cut = r.left - grow < left - 0.5 || r.top - grow < top - 0.5 ||
                  r.right + grow > left + a.clientWidth + 0.5 || r.bottom + grow > top + a.clientHeight + 0.5;
                if (cut) return { fault: `${what} has its focus ring cut by ${a.tagName.toLowerCase()}.${a.className}` };
              }
              return { done: false };
            });
            if (state.done) break;
            if (state.fault) faults.push(`${viewport.width} px, ${name}: ${state.fault}`);
          }
        }
        assert.deepEqual([...new Set(faults)], []);
      } finally {
        await context.close();
      }
    }
  });
});
