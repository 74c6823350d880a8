// The activity page of a room that is deleted while it is open: its live stream ends at once
// and the page says why, instead of "live" or "reconnecting"; the browser does not keep
// reconnecting to a room that is gone.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { missing, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

const email = 'owner@example.com';
const slug = 'doomed-room';

// The room, written into the running server's store as the operator's tools do.
function seedRoom(dataDir) {
  const sql = `
    BEGIN IMMEDIATE;
    INSERT INTO rooms(slug, name, owner_id, quota_bytes, created_at)
      SELECT '${slug}', 'Doomed Room', id, 1073741824, unixepoch() FROM users WHERE email='${email}';
    INSERT INTO memberships(room_id, user_id, role, created_at)
      SELECT r.id, r.owner_id, 'owner', unixepoch() FROM rooms r WHERE r.slug='${slug}';
    INSERT INTO actors(room_id, name, kind, user_id, created_at)
      SELECT r.id, 'owner', 'human', r.owner_id, unixepoch() FROM rooms r WHERE r.slug='${slug}';
    COMMIT;`;
  execFileSync('sqlite3', ['-bail', '-cmd', '.timeout 10000', join(dataDir, 'kiv.db')], { input: sql });
}

describe('a deleted room on an open activity page', { skip: why || false, timeout: 180000 }, () => {
  const live = useServerAndBrowser();

  test('the live stream ends with the reason', { timeout: 150000 }, async () => {
    const context = await live.browser.newContext({ viewport: { width: 1280, height: 900 } });
    try {
      const page = await context.newPage();
      const seen = await watch(page);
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

      await page.goto(`${live.server.url}/r/${slug}`);
      const status = page.locator('[data-live-status]');
      await status.getByText('live').waitFor({ timeout: 15000 });

      // The owner deletes the room from another tab.
      const other = await context.newPage();
      other.on('dialog', (dialog) => dialog.accept());
      await other.goto(`${live.server.url}/r/${slug}/settings`);
      await other.fill('input[name=confirm]', slug);
      const started = Date.now();
      await other.locator(`form[action="/r/${slug}/delete"] button[type=submit]`).click();
      await other.waitForURL(`${live.server.url}/rooms`);

      await status.getByText(`ended: no room ${slug} for you`).waitFor({ timeout: 5000 });
      assert.ok(Date.now() - started < 3000, `the page showed the end after ${Date.now() - started} ms`);
      assert.equal(await status.getAttribute('data-ended'), '');
      assert.equal(await status.evaluate((el) => el.classList.contains('on')), false);
      // No reconnection follows: the label stays.
      await page.waitForTimeout(4000);
      assert.match(await status.textContent(), /ended: no room doomed-room for you/);
      assert.deepEqual(await seen.all(), []);
    } finally {
      await context.close();
    }
  });
});
