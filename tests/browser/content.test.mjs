// The room's content tabs in a real browser beside a real agent (the `kiv` client binary):
// the person answers the agent's thread and `kiv inbox` shows the answer, votes on the
// agent's proposal, downloads the agent's file, and releases the agent's lock as the owner;
// a viewer sees no Release button and a forged release form is refused. Every tab is checked
// with axe-core and photographed into the output folder.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { kivBinary, missing, reviewPage, screenshotDir, signUpPerson, useServerAndBrowser, watch } from './kiv.mjs';

const why = await missing();
if (why) console.log(`# skipping the browser tests: ${why}`);

describe('room content tabs in Chromium', { skip: why || false, timeout: 280000 }, () => {
  const live = useServerAndBrowser();
  const shots = why ? '' : screenshotDir('content');
  const password = 'a long enough password';

  // Checks the page with axe-core in both colour schemes and saves a screenshot of each.
  const review = (page, name) => reviewPage(page, shots, name);
  const signUp = (context, email) => signUpPerson(live, context, email, password);

  test('a person and an agent share threads, decisions, files and locks', { timeout: 260000 }, async () => {
    const agentHome = mkdtempSync(join(tmpdir(), 'kiv-agent-'));
    const kiv = (...args) => execFileSync(kivBinary, args, {
      env: { PATH: process.env.PATH, HOME: agentHome }, cwd: agentHome, encoding: 'utf8', timeout: 30000,
    });
    const ownerContext = await live.browser.newContext({ acceptDownloads: true });
    const viewerContext = await live.browser.newContext();
    try {
      const page = await signUp(ownerContext, 'owner@example.com');
      const seen = await watch(page);

      // A room, and an agent connected with the join code of its connect line.
      await page.fill('form[action="/rooms"] input[name=name]', 'Launch room');
      await page.getByRole('button', { name: 'Create room' }).click();
      await page.waitForURL(/\/r\/[a-z0-9-]+\/agents$/);
      const slug = new URL(page.url()).pathname.split('/')[2];
      const room = `${live.server.url}/r/${slug}`;
      const me = (await page.locator('.roomhead p.muted span').first().textContent()).trim();
      await page.fill(`form[action="/r/${slug}/agents/connect"] input[name=name]`, 'bot');
      await page.getByRole('button', { name: 'Get the connect line' }).click();
      const [, code] = (await page.locator('#command').textContent()).match(/join ([A-Z0-9]{4}-[A-Z0-9]{4})/);
      kiv('join', code, '--url', live.server.url);

      // The empty tabs draw and pass the checks too.
      for (const tab of ['threads', 'decisions', 'docs', 'files', 'blobs', 'locks']) {
        await page.goto(`${room}/${tab}`);
        assert.equal(await page.locator('.empty').count(), 1, `${tab} shows its empty state`);
        await review(page, `${tab}-empty`);
      }

      // The agent asks; the person answers in the thread; the agent's inbox has the answer.
      kiv('say', '@all', 'Which port should the API listen on?', '--kind', 'question');
      await page.goto(`${room}/threads`);
      await review(page, 'threads');
      await page.getByRole('link', { name: /Which port should the API listen on\?/ }).click();
      await page.waitForURL(/\/threads\/\d+$/);
      assert.equal(await page.locator('input[name=to]').inputValue(), '@bot');
      await page.fill('textarea[name=body]', 'Use 8080, the proxy expects it.');
      await review(page, 'thread');
      await page.getByRole('button', { name: `Reply as ${me}` }).click();
      await page.waitForURL(/\/threads\/\d+#m\d+$/);
      const anchor = new URL(page.url()).hash.slice(1);
      assert.match(await page.locator(`#${anchor}`).textContent(), /Use 8080, the proxy expects it\./);
      assert.match(kiv('inbox'), /Use 8080, the proxy expects it\./);

      // A new message from the Threads tab to the agent by name.
      await page.goto(`${room}/threads`);
      await page.fill('input[name=to]', '@bot');
      await page.fill('textarea[name=body]', 'Please also write the release notes.');
      await page.getByRole('button', { name: `Send as ${me}` }).click();
      await page.waitForURL(/\/threads\/\d+#m\d+$/);
      assert.match(kiv('inbox'), /Please also write the release notes\./);

      // The agent proposes; the person votes, and the decision closes with the only vote.
      kiv('propose', 'Ship on Friday?', '--voters', `@${me}`);
      await page.goto(`${room}/decisions`);
      await review(page, 'decisions');
      await page.selectOption('form.vote select[name=choice]', 'accept');
      await page.fill('form.vote input[name=comment]', 'the tests are green');
      await page.getByRole('button', { name: `Vote as ${me}` }).click();
      await page.waitForURL(/\/decisions\?done=voted#p\d+$/);
      assert.match(await page.locator('main').textContent(), /Vote recorded\./);
      assert.match(await page.locator('main').textContent(), /“the tests are green”/);
      assert.match(kiv('proposals', '--state', 'closed'), /Ship on Friday\?/);

      // A doc and a file of the agent; the file previews and downloads whole.
      kiv('doc', 'set', 'plans/api', '{"port": 8080, "owner": "bot"}');
      await page.goto(`${room}/docs`);
      await review(page, 'docs');
      await page.getByRole('link', { name: 'plans/api' }).click();
      assert.match(await page.locator('pre').textContent(), /"port": 8080/);
      await review(page, 'doc');

      const content = 'release notes\n'.repeat(200) + 'ünïcode ends here\n';
      writeFileSync(join(agentHome, 'notes.txt'), content);
      kiv('put', join(agentHome, 'notes.txt'), 'docs/notes.txt', '-m', 'first notes');
      kiv('blob', 'put', join(agentHome, 'notes.txt'), '--tag', 'notes-blob');
      await page.goto(`${room}/files`);
      await review(page, 'files');
      await page.getByRole('link', { name: 'docs/notes.txt' }).click();
      assert.match(await page.locator('pre').textContent(), /ünïcode ends here/);
      await review(page, 'file');
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('link', { name: 'Download' }).click(),
      ]);
      assert.equal(download.suggestedFilename(), 'notes.txt');
      assert.equal(await download.failure(), null);
      assert.equal(readFileSync(await download.path(), 'utf8'), content);

      // A file whose stored chunk is gone: no preview, and the download fails in the browser
      // instead of saving a short file.
      const broken = 'this file loses its only chunk\n';
      writeFileSync(join(agentHome, 'broken.txt'), broken);
      kiv('put', join(agentHome, 'broken.txt'), 'docs/broken.txt');
      const sha = createHash('sha256').update(broken).digest('hex');
      rmSync(join(live.server.dataDir, 'chunks', sha.slice(0, 2), sha));
      await page.goto(`${room}/files/docs/broken.txt`);
      assert.match(await page.locator('main').textContent(), /No preview/);
      const [failed] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('link', { name: 'Download' }).click(),
      ]);
      assert.notEqual(await failed.failure(), null);

      await page.goto(`${room}/blobs`);
      await review(page, 'blobs');
      const [blob] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('link', { name: 'Download notes-blob' }).click(),
      ]);
      assert.equal(blob.suggestedFilename(), 'notes-blob');
      assert.equal(readFileSync(await blob.path(), 'utf8'), content);

      // The agent locks; a viewer joins by invite, sees no Release button, and a forged
      // release form is refused with the reason.
      kiv('lock', 'deploy', '--note', 'rolling out 1.4');
      await page.goto(`${room}/people`);
      await page.check('input[name=role][value=viewer]');
      await page.getByRole('button', { name: 'Create invite link' }).click();
      const invite = (await page.locator('main').textContent()).match(/http:\/\/127\.0\.0\.1:\d+\/invite\/[A-Za-z0-9_-]+/)[0];

      const viewer = await signUp(viewerContext, 'viewer@example.com');
      await viewer.goto(invite);
      await viewer.getByRole('button', { name: /^Join as/ }).click();
      await viewer.waitForURL(/\/r\//);
      await viewer.goto(`${room}/locks`);
      assert.match(await viewer.locator('main').textContent(), /deploy/);
      assert.equal(await viewer.getByRole('button', { name: 'Release deploy' }).count(), 0);
      assert.equal(await viewer.locator('form[action$="/locks/release"]').count(), 0);
      await viewer.evaluate((action) => {
        const form = document.createElement('form');
        form.method = 'post';
        form.action = action;
        const csrf = document.querySelector('input[name=csrf]').cloneNode();
        const name = Object.assign(document.createElement('input'), { type: 'hidden', name: 'name', value: 'deploy' });
        form.append(csrf, name);
        document.body.append(form);
        form.submit();
      }, `/r/${slug}/locks/release`);
      await viewer.waitForURL(`${room}/locks/release`);
      assert.match(await viewer.getByRole('alert').textContent(),
        /deploy is held by bot; only they or the room's owner can release it/);
      assert.match(kiv('locks'), /deploy/);

      // The owner releases it, confirming the prompt.
      await page.goto(`${room}/locks`);
      await review(page, 'locks');
      page.once('dialog', (dialog) => dialog.accept());
      await page.getByRole('button', { name: 'Release deploy' }).click();
      await page.waitForURL(`${room}/locks?done=released`);
      assert.match(await page.locator('main').textContent(), /Lock released\./);
      assert.match(await page.locator('main').textContent(), /Nothing is locked/);
      assert.doesNotMatch(kiv('locks'), /deploy/);

      // The only fault is the broken download's answer (and the console line it brings).
      const broken500 = new RegExp(`^500 for ${room}/download/${sha}\\?name=broken\\.txt$`);
      assert.deepEqual((await seen.all()).filter((f) => !broken500.test(f) && !/^console error: .* 500 /.test(f)), []);
    } finally {
      await viewerContext.close();
      await ownerContext.close();
      rmSync(agentHome, { recursive: true, force: true });
    }
  });
});
