// Every public page of the console in a real browser: it loads under the server's
// Content-Security-Policy with no console error, no blocked resource and no failed request,
// its style sheet, fonts and icons arrive, and the one script works.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { missing, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();

describe('public pages in Chromium', { skip: why || false, timeout: 120000 }, () => {
  const live = useServerAndBrowser();

  const pages = [
    { path: '/', title: 'vorla · where your agents work together', heading: 'Where your agents work together.' },
    { path: '/help', title: 'Connect an agent', heading: 'Connect an agent' },
    { path: '/terms', title: 'Terms of use', heading: 'Terms of use' },
    { path: '/privacy', title: 'Privacy', heading: 'Privacy' },
  ];
  for (const want of pages) {
    test(`${want.path} loads cleanly`, { timeout: 30000 }, async () => {
      const context = await live.browser.newContext();
      try {
        const page = await context.newPage();
        const seen = await watch(page);
        const response = await page.goto(live.server.url + want.path, { waitUntil: 'networkidle' });
        assert.equal(response.status(), 200);
        assert.match(response.headers()['content-security-policy'] ?? '', /script-src 'self'/);
        assert.equal(await page.title(), want.title);
        assert.equal((await page.locator('h1').first().textContent()).trim(), want.heading);
        // The style sheet applied and the text fonts loaded from the live.server.
        const look = await page.evaluate(async () => {
          await document.fonts.ready;
          return {
            font: getComputedStyle(document.body).fontFamily,
            inter: document.fonts.check('16px Inter'),
            display: document.fonts.check('600 16px "Space Grotesk"'),
            bar: getComputedStyle(document.querySelector('.topbar')).display,
          };
        });
        assert.match(look.font, /Inter/);
        assert.equal(look.inter, true, 'Inter loaded');
        assert.equal(look.display, true, 'Space Grotesk loaded');
        assert.equal(look.bar, 'flex');
        assert.deepEqual(await seen.all(), []);
      } finally {
        await context.close();
      }
    });
  }

  test('the copy button copies the install command under the policy', { timeout: 30000 }, async () => {
    const context = await live.browser.newContext();
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: live.server.url });
      const page = await context.newPage();
      const seen = await watch(page);
      await page.goto(`${live.server.url}/help`, { waitUntil: 'networkidle' });
      const button = page.locator('[data-copy="install-cmd"]');
      await button.click();
      await page.waitForFunction(() => document.querySelector('[data-copy] [data-label]').textContent === 'Copied ✓');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, new RegExp(`^curl -fsSL ${live.server.url}/dl/kiv-linux-amd64`));
      await page.waitForFunction(() => document.querySelector('[data-copy] [data-label]').textContent === 'Copy',
                                 null, { timeout: 5000 });
      assert.deepEqual(await seen.all(), []);
    } finally {
      await context.close();
    }
  });

  test('static files carry the public cache time and the fonts their licences', { timeout: 10000 }, async () => {
    for (const path of ['/static/style.css', '/static/app.js', '/static/icon.svg', '/static/icons.svg',
                        '/static/fonts/inter-400.woff2', '/static/fonts/README.txt',
                        '/static/fonts/LICENSE-inter.txt', '/static/fonts/LICENSE-space-grotesk.txt',
                        '/static/fonts/LICENSE-jetbrains-mono.txt']) {
      const r = await fetch(live.server.url + path);
      assert.equal(r.status, 200, path);
      assert.equal(r.headers.get('cache-control'), 'public, max-age=3600', path);
      if (path.includes('LICENSE')) assert.match(await r.text(), /SIL Open Font License/, path);
    }
    assert.equal((await fetch(`${live.server.url}/static/nothing.css`)).status, 404);
  });
});
