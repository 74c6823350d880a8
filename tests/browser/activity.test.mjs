// The activity page in a real browser: a person signs up, opens the room's activity page, an
// agent joined with a join code sends a message over the API, and the row appears on the open
// page through the live stream without a reload. The page passes axe-core without serious or
// critical violations, shows no console error or CSP violation, and leaves a screenshot in
// browser-output/activity/ under the test's working folder.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { missing, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

const email = 'ann@example.com';
const slug = 'live-room';
const joinCode = 'ABCD-EFGH';
const outDir = join(process.cwd(), 'browser-output', 'activity');
const axeSource = readFileSync(new URL('../../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');

// The room and a join code for its agent, written into the running server's store (as the
// operator's tools do) for a build that has no page to make them.
function seedRoom(dataDir) {
  const hash = createHash('sha256').update(joinCode).digest('hex');
  const sql = `
    BEGIN IMMEDIATE;
    INSERT INTO rooms(slug, name, owner_id, quota_bytes, created_at)
      SELECT '${slug}', 'Live Room', id, 1073741824, unixepoch() FROM users WHERE email='${email}';
    INSERT INTO memberships(room_id, user_id, role, created_at)
      SELECT r.id, r.owner_id, 'owner', unixepoch() FROM rooms r WHERE r.slug='${slug}';
    INSERT INTO actors(room_id, name, kind, user_id, created_at)
      SELECT r.id, 'ann', 'human', r.owner_id, unixepoch() FROM rooms r WHERE r.slug='${slug}';
    INSERT INTO join_codes(room_id, code_hash, agent_name, created_by, created_at, expires_at)
      SELECT r.id, '${hash}', 'claude-ben', r.owner_id, unixepoch(), unixepoch() + 3600 FROM rooms r WHERE r.slug='${slug}';
    COMMIT;`;
  execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', join(dataDir, 'kiv.db')], { input: sql });
}

describe('the activity page in Chromium', { skip: why || false, timeout: 240000 }, () => {
  const live = useServerAndBrowser();

  async function api(method, path, body, token) {
    const r = await fetch(live.server.url + path, {
      method,
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    return { status: r.status, json: await r.json() };
  }

  test('an agent\'s message shows up live on the open page', { timeout: 200000 }, async () => {
    const context = await live.browser.newContext({ viewport: { width: 1280, height: 900 } });
    try {
      const page = await context.newPage();
      const seen = await watch(page);

      // Sign up and confirm with the mailed code.
      const mark = live.server.log.length;
      await page.goto(`${live.server.url}/signup?next=%2Faccount`);
      await page.fill('input[name=email]', email);
      await page.fill('input[name=password]', 'a good password');
      await page.fill('input[name=confirm]', 'a good password');
      await page.getByRole('button', { name: 'Create account' }).click();
      await page.waitForURL(/\/signup\/verify/);
      const line = await live.server.waitForLog(/Confirm your vorla account: (\d{6})$/, { from: mark, ms: 20000 });
      await page.fill('input[name=code]', line.match(/(\d{6})$/)[1]);
      await page.getByRole('button', { name: 'Confirm' }).click();
      await page.waitForURL(`${live.server.url}/account`);

      seedRoom(live.server.dataDir);
      const joined = await api('POST', '/v1/join', { code: joinCode, client: 'browser test' });
      assert.equal(joined.status, 201, JSON.stringify(joined.json));
      const token = joined.json.token;
      assert.ok(token);
      const first = await api('POST', `/v1/r/${slug}/messages`, { to: ['all'], body: 'the first note' }, token);
      assert.equal(first.status, 201, JSON.stringify(first.json));

      const response = await page.goto(`${live.server.url}/r/${slug}`);
      assert.equal(response.status(), 200);
      assert.equal(await page.title(), 'Live Room');
      const timeline = page.locator('ol.timeline');
      await assert.doesNotReject(timeline.getByText('note to everyone: the first note').waitFor());
      // The stream is open before the agent speaks again.
      await page.locator('[data-live-status]').getByText('live').waitFor({ timeout: 15000 });
      const loaded = await page.evaluate(() => {
        window.__sameDocument = true;
        return performance.getEntriesByType('navigation').length;
      });

      const sent = await api('POST', `/v1/r/${slug}/messages`, { to: ['ann'], body: 'benchmarks are green' }, token);
      assert.equal(sent.status, 201, JSON.stringify(sent.json));
      const row = timeline.locator('li.event').first();
      await row.getByText('note to ann: benchmarks are green').waitFor({ timeout: 15000 });
      assert.match(await row.locator('a').getAttribute('href'), new RegExp(`^/r/${slug}/threads/\\d+#m\\d+$`));
      assert.match(await row.textContent(), /claude-ben/);
      // The same document: no reload happened.
      assert.equal(await page.evaluate(() => window.__sameDocument), true);
      assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), loaded);

      // Accessibility in both colour schemes: nothing serious or critical.
      await page.evaluate(axeSource);
      mkdirSync(outDir, { recursive: true });
      for (const scheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme: scheme });
        const violations = await page.evaluate(async () => {
          const result = await window.axe.run(document, { resultTypes: ['violations'] });
          return result.violations
            .filter((v) => v.impact === 'serious' || v.impact === 'critical')
            .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        });
        assert.deepEqual(violations, [], scheme);
        await page.screenshot({ path: join(outDir, `activity-${scheme}.png`), fullPage: true });
      }

      assert.deepEqual(await seen.all(), []);

      // The filter form: only the agent's messages.
      await page.selectOption('select[name=actor]', 'claude-ben');
      await page.selectOption('select[name=kind]', 'msg');
      await page.getByRole('button', { name: 'Filter' }).click();
      await page.waitForURL(/\?actor=claude-ben&kind=msg&q=$/);
      assert.equal(await page.locator('li.event').count(), 2);
    } finally {
      await context.close();
    }
  });
});
