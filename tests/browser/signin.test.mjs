// People's sign-in journeys in a real browser, with the codes and links read from the log
// mailer's lines in the server's log: sign up and confirm, sign out and in with the password,
// sign in by e-mailed code and by link (the button, not the GET, signs in), reset the
// password, change it, delete the account; no page shows a console error or a CSP violation.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { missing, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

const email = 'ann@example.com';

describe('sign-in journeys in Chromium', { skip: why || false, timeout: 240000 }, () => {
  const live = useServerAndBrowser();

  // The match of the first log line from `from` on that matches, waiting for it.
  async function mailed(from, pattern) {
    return (await live.server.waitForLog(pattern, { from, ms: 20000 })).match(pattern);
  }

  // The faults without those this journey causes on purpose: a favicon request cut short by
  // moving on at once, and the rooms list (where a reset lands) in a build that lacks it, with
  // the console line its 404 brings.
  function expectedAway(faults) {
    const roomsMissing = faults.filter((f) => /^404 for http:\/\/127\.0\.0\.1:\d+\/rooms$/.test(f)).length;
    let consoleLines = roomsMissing;
    return faults.filter((f) => {
      if (/^request failed: .*\/static\/icon\.svg net::ERR_ABORTED$/.test(f)) return false;
      if (/^404 for http:\/\/127\.0\.0\.1:\d+\/rooms$/.test(f)) return false;
      if (consoleLines > 0 && /^console error: Failed to load resource: .* 404 /.test(f)) {
        consoleLines -= 1;
        return false;
      }
      return true;
    });
  }

  async function signedInCookie(context) {
    return (await context.cookies()).find((c) => c.name === 'kiv_session');
  }

  // Asks for a sign-in code by e-mail; gives the log's length before, where its mail follows.
  async function requestCode(page) {
    const mark = live.server.log.length;
    await page.goto(`${live.server.url}/login/email?next=%2Faccount`);
    await page.fill('input[name=email]', email);
    await page.getByRole('button', { name: 'Email me a code' }).click();
    await page.waitForURL(/\/login\/code\?email=ann%40example\.com&next=%2Faccount$/);
    return mark;
  }

  async function signOut(page) {
    await page.getByRole('button', { name: 'Sign out', exact: true }).click();
    await page.waitForURL(`${live.server.url}/`);
  }

  test('an account from sign-up to deletion', { timeout: 200000 }, async () => {
    const context = await live.browser.newContext();
    try {
      const page = await context.newPage();
      const seen = await watch(page);

      // Sign up, confirm with the mailed code, land signed in where "next" said.
      let mark = live.server.log.length;
      await page.goto(`${live.server.url}/signup?next=%2Faccount`);
      await page.fill('input[name=email]', email);
      await page.fill('input[name=password]', 'first password');
      await page.fill('input[name=confirm]', 'first password');
      await page.getByRole('button', { name: 'Create account' }).click();
      await page.waitForURL(/\/signup\/verify\?email=ann%40example\.com&next=%2Faccount$/);
      let [, code] = await mailed(mark, /^.*mail \(not sent, KIV_MAIL=log\) to ann@example\.com: Confirm your vorla account: (\d{6})$/);
      await page.fill('input[name=code]', code);
      await page.getByRole('button', { name: 'Confirm' }).click();
      await page.waitForURL(`${live.server.url}/account`);
      assert.match(await page.locator('main').textContent(), /ann@example\.com/);
      const cookie = await signedInCookie(context);
      assert.equal(cookie.httpOnly, true);
      assert.equal(cookie.sameSite, 'Lax');

      // Out, and in again with the password.
      await signOut(page);
      assert.equal(await signedInCookie(context), undefined);
      await page.goto(`${live.server.url}/account`);
      await page.waitForURL(/\/login\?next=%2Faccount$/);
      await page.fill('input[name=email]', email);
      await page.fill('input[name=password]', 'first password');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.waitForURL(`${live.server.url}/account`);

      // In by an e-mailed code.
      await signOut(page);
      mark = await requestCode(page);
      [, code] = await mailed(mark, /vorla sign-in code (\d{6})$/);
      await page.fill('input[name=code]', code);
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.waitForURL(`${live.server.url}/account`);

      // In by the mailed link: opening it shows a button; only the button signs in.
      await signOut(page);
      mark = await requestCode(page);
      const [link] = await mailed(mark, /http:\/\/127\.0\.0\.1:\d+\/login\/link\?t=[A-Za-z0-9_-]+&next=%2Faccount/);
      await page.goto(link);
      assert.equal(await signedInCookie(context), undefined);
      await page.getByRole('button', { name: 'Continue to vorla' }).click();
      await page.waitForURL(`${live.server.url}/account`);

      // Forgot the password: reset it with the mailed code; that signs in.
      await signOut(page);
      mark = live.server.log.length;
      await page.goto(`${live.server.url}/login`);
      await page.getByRole('link', { name: 'Forgot it?' }).click();
      await page.fill('input[name=email]', email);
      await page.getByRole('button', { name: 'Email me a reset code' }).click();
      await page.waitForURL(/\/reset\?email=ann%40example\.com$/);
      [, code] = await mailed(mark, /Reset your vorla password: (\d{6})$/);
      await page.fill('input[name=code]', code);
      await page.fill('input[name=password]', 'second password');
      await page.fill('input[name=confirm]', 'second password');
      await page.getByRole('button', { name: 'Save and sign in' }).click();
      await page.waitForURL(`${live.server.url}/rooms`);
      assert.ok(await signedInCookie(context));

      // Change the password on the account page.
      await page.goto(`${live.server.url}/account`);
      const change = page.locator('form[action="/account/password"]');
      await change.locator('input[name=current]').fill('second password');
      await change.locator('input[name=password]').fill('third password');
      await change.locator('input[name=confirm]').fill('third password');
      await page.getByRole('button', { name: 'Save password' }).click();
      await page.waitForURL(`${live.server.url}/account?done=password`);
      assert.match(await page.locator('main').textContent(), /Password saved\./);
      await signOut(page);
      await page.goto(`${live.server.url}/login?next=%2Faccount`);
      await page.fill('input[name=email]', email);
      await page.fill('input[name=password]', 'third password');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      await page.waitForURL(`${live.server.url}/account`);

      // Delete the account, confirming the prompt; the address then signs in no more.
      page.once('dialog', (dialog) => dialog.accept());
      await page.fill('form[action="/account/delete"] input[name=confirm]', ` ${email.toUpperCase()} `);
      await page.getByRole('button', { name: 'Delete account' }).click();
      await page.waitForURL(`${live.server.url}/`);
      assert.equal(await signedInCookie(context), undefined);
      await page.goto(`${live.server.url}/login`);
      await page.fill('input[name=email]', email);
      await page.fill('input[name=password]', 'third password');
      await page.getByRole('button', { name: 'Sign in', exact: true }).click();
      assert.match(await page.locator('[role=alert]').textContent(), /wrong email or password/);

      assert.deepEqual(expectedAway(await seen.all()), []);
    } finally {
      await context.close();
    }
  });

  test('every sign-in page loads cleanly', { timeout: 60000 }, async () => {
    const pages = [
      ['/login?next=%2Fr%2Fteam&email=a%40b.co', 'Welcome back'],
      ['/login/email', 'Sign in with a code'],
      ['/login/code?email=a%40b.co', 'Check your inbox'],
      ['/login/link?t=abc&next=%2F%2Fevil.example', 'One click to sign in'],
      ['/signup', 'Create your account'],
      ['/signup/verify?email=a%40b.co', 'Confirm your email'],
      ['/forgot', 'Reset your password'],
      ['/reset?email=a%40b.co', 'Choose a new password'],
    ];
    const context = await live.browser.newContext();
    try {
      const page = await context.newPage();
      const seen = await watch(page);
      for (const [path, heading] of pages) {
        const response = await page.goto(live.server.url + path, { waitUntil: 'networkidle' });
        assert.equal(response.status(), 200, path);
        assert.equal((await page.locator('main h1').first().textContent()).trim(), heading, path);
      }
      // A foreign "next" never reaches a form.
      await page.goto(`${live.server.url}/login/link?t=abc&next=%2F%2Fevil.example`);
      assert.equal(await page.locator('input[name=next]').inputValue(), '/rooms');
      assert.deepEqual(await seen.all(), []);
    } finally {
      await context.close();
    }
  });
});
