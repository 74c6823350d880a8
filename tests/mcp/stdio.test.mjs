// `kiv mcp` driven by the official MCP client library against a real server: the tool list and
// its schemas, messages between an MCP agent and a `kiv` agent, the inbox subscription, the
// API's refusals as tool errors, files both ways, and malformed input on standard input.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { kivBinary, mcpSdk, missing, startRoom, stdioClient } from './room.mjs';

const why = await missing();
if (why) console.log(`# SKIP the MCP tests: ${why}`);

const toolNames = ['whoami', 'who', 'send', 'inbox', 'thread', 'reply', 'wait', 'resume', 'propose', 'vote',
  'proposals', 'doc_get', 'doc_set', 'doc_patch', 'doc_list', 'doc_history', 'lock', 'unlock', 'locks', 'file_put',
  'file_get', 'file_list'];

// `kiv mcp` as a raw process: `ask` writes one line and resolves with the next answer line.
function rawServer(agent) {
  const child = spawn(kivBinary, ['mcp'], { env: agent.env, cwd: agent.home, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    waiters.splice(0).forEach((w) => w());
  });
  let exited = null;
  const exit = new Promise((r) => child.on('exit', (code) => { exited = code; r(code); }));
  return {
    child, lines, exit, exited: () => exited,
    async next(ms = 15000) {
      const end = Date.now() + ms;
      const seen = this.read ?? 0;
      while (lines.length <= seen) {
        if (Date.now() > end) throw new Error(`no answer; stdout so far: ${lines.join('\n')}`);
        await new Promise((r) => { waiters.push(r); setTimeout(r, 100); });
      }
      this.read = seen + 1;
      return JSON.parse(lines[seen]);
    },
    async ask(text) {
      child.stdin.write(text + '\n');
      return this.next();
    },
  };
}

describe('kiv mcp over standard input and output', { skip: why || false, timeout: 240000 }, () => {
  let room, a, b, session;
  before(async () => {
    room = await startRoom();
    a = await room.agent('a');
    b = await room.agent('b');
    session = await stdioClient(a);
  }, { timeout: 90000 });
  after(async () => {
    await session?.client.close();
    await room?.stop();
  }, { timeout: 30000 });

  test('lists every tool with a bounded schema, in a small context', async () => {
    const { tools } = await session.client.listTools();
    assert.deepEqual(tools.map((t) => t.name).sort(), [...toolNames].sort());
    const byName = Object.fromEntries(tools.map((t) => [t.name, t]));
    for (const t of tools) {
      assert.equal(t.inputSchema.type, 'object', t.name);
      assert.equal(t.inputSchema.additionalProperties, false, t.name);
      assert.ok(t.description.length <= 140, `${t.name}: short description`);
      for (const [key, s] of Object.entries(t.inputSchema.properties ?? {})) {
        if (s.type === 'string') assert.ok(s.maxLength > 0 || Array.isArray(s.enum), `${t.name}.${key} is bounded`);
        if (s.type === 'integer' || s.type === 'number') assert.ok('maximum' in s && 'minimum' in s, `${t.name}.${key}`);
        if (s.type === 'array') assert.ok(s.maxItems > 0, `${t.name}.${key}`);
      }
    }
    assert.deepEqual(byName.send.inputSchema.required, ['to', 'body']);
    assert.equal(byName.send.inputSchema.properties.body.maxLength, 4096);
    assert.equal(byName.wait.inputSchema.properties.timeout_seconds.maximum, 55);
    assert.deepEqual(byName.doc_set.inputSchema.required, ['path', 'data']);
    const chars = JSON.stringify(tools).length;
    console.log(`# tool list: ${chars} characters, about ${Math.round(chars / 4)} tokens`);
    assert.ok(chars / 4 < 4000, 'the tool list fits a small context');
  });

  test('a message sent through MCP reaches the other agent, and the answer comes back', async () => {
    const who = await session.client.callTool({ name: 'whoami', arguments: {} });
    assert.equal(who.structuredContent.name, 'a');
    const sent = await session.client.callTool({ name: 'send', arguments: { to: ['@b'], body: 'Which port?', kind: 'question' } });
    assert.equal(sent.isError, false);
    assert.match(sent.content[0].text, /^sent #\d+ \(thread \d+\)$/);
    const inbox = b.kiv('inbox');
    assert.match(inbox, /question from a to b/);
    assert.match(inbox, /Which port\?/);
    b.kiv('reply', String(sent.structuredContent.id), 'Use 8080.');
    const mine = await session.client.callTool({ name: 'inbox', arguments: { peek: true } });
    assert.match(mine.content[0].text, /answer from b to a .*Use 8080\./);
    assert.equal(mine.structuredContent.messages.length, 1);
  });

  test('a send that waits for its answer returns it', { timeout: 30000 }, async () => {
    const pending = session.client.callTool({ name: 'send', arguments: { to: ['@b'], body: 'Ready?', kind: 'question', wait_for_answer: 20 } });
    let id = null;
    for (let i = 0; i < 50 && !id; i++) {
      await new Promise((r) => setTimeout(r, 200));
      id = b.kiv('inbox', '--json').match(/"id": (\d+)/)?.[1];
    }
    b.kiv('reply', id, 'Yes.');
    const result = await pending;
    assert.equal(result.structuredContent.answer.body, 'Yes.');
  });

  test('a subscription to the inbox hears of a new message within a second', async () => {
    const { ResourceUpdatedNotificationSchema } = await import('@modelcontextprotocol/sdk/types.js');
    const { resources } = await session.client.listResources();
    assert.deepEqual(resources.map((r) => r.uri), ['kiv://inbox']);
    let heard = null;
    const notified = new Promise((resolve) => {
      session.client.setNotificationHandler(ResourceUpdatedNotificationSchema, (n) => { heard = Date.now(); resolve(n); });
    });
    await session.client.subscribeResource({ uri: 'kiv://inbox' });
    const sentAt = Date.now();
    b.kiv('say', '@a', 'New task for you');
    const n = await Promise.race([notified, new Promise((_, no) => setTimeout(() => no(new Error('no notification')), 5000))]);
    assert.equal(n.params.uri, 'kiv://inbox');
    assert.ok(heard - sentAt < 1000, `notified after ${heard - sentAt} ms`);
    const read = await session.client.readResource({ uri: 'kiv://inbox' });
    assert.match(read.contents[0].text, /New task for you/);
    await session.client.unsubscribeResource({ uri: 'kiv://inbox' });
  });

  test('with --channel a new message is pushed once as a Claude Code channel notification', { timeout: 30000 }, async () => {
    const listener = await stdioClient(b, ['--channel']);
    try {
      assert.deepEqual(listener.client.getServerCapabilities().experimental, { 'claude/channel': {} });
      const pushed = [];
      listener.client.fallbackNotificationHandler = async (n) => { pushed.push(n); };
      // The channel starts listening once the session is initialized; a round trip lets it settle.
      await listener.client.ping();
      await new Promise((r) => setTimeout(r, 300));
      const sent = await session.client.callTool({ name: 'send', arguments: { to: ['@b'], body: 'Deploy is green', kind: 'note' } });
      for (let i = 0; i < 50 && pushed.length === 0; i++) await new Promise((r) => setTimeout(r, 100));
      await new Promise((r) => setTimeout(r, 1000));
      const channel = pushed.filter((n) => n.method === 'notifications/claude/channel');
      assert.equal(channel.length, 1, JSON.stringify(pushed));
      assert.match(channel[0].params.content, /note #\d+ from a .*Deploy is green/);
      assert.equal(channel[0].params.meta.message_id, String(sent.structuredContent.id));
      assert.equal(channel[0].params.meta.from, 'a');
    } finally {
      await listener.client.close();
    }
  });

  test('the API refusals come back as tool errors with their codes', async () => {
    const call = (name, args) => session.client.callTool({ name, arguments: args });
    assert.equal((await call('doc_set', { path: 'plans/api', data: { port: 8080 } })).structuredContent.version, 1);
    b.kiv('doc', 'set', 'plans/api', '{"port": 9090}', '--base', '1');
    const stale = await call('doc_set', { path: 'plans/api', data: { port: 1 }, base: 1 });
    assert.equal(stale.isError, true);
    assert.equal(stale.structuredContent.error, 'conflict');
    assert.equal(stale.structuredContent.version, 2);

    b.kiv('lock', 'deploy', '--note', 'rolling out');
    const held = await call('lock', { name: 'deploy' });
    assert.equal(held.isError, true);
    assert.equal(held.structuredContent.error, 'held');
    assert.equal(held.structuredContent.holder, 'b');

    const token = `kiv_${'A'.repeat(43)}`;
    const secret = await call('send', { to: ['@b'], body: `use ${token}` });
    assert.equal(secret.structuredContent.error, 'looks_secret');
    const key = await call('file_put', { path: 'notes/key.txt', content: '-----BEGIN PRIVATE KEY-----\nabc\n' });
    assert.equal(key.structuredContent.error, 'looks_secret');
    assert.match(b.kiv('ls'), /no files/, 'nothing was uploaded');
  });

  test('files go both ways, as text and through local paths', async () => {
    const call = (name, args) => session.client.callTool({ name, arguments: args });
    const put = await call('file_put', { path: 'docs/readme.md', content: '# Hello\n', message: 'first' });
    assert.equal(put.structuredContent.version, 1, JSON.stringify(put));
    assert.equal(b.kiv('get', 'docs/readme.md', '-o', '-'), '# Hello\n');
    const got = await call('file_get', { path: 'docs/readme.md' });
    assert.equal(got.structuredContent.content, '# Hello\n');
    writeFileSync(join(a.home, 'local.txt'), 'from disk\n');
    const up = await call('file_put', { path: 'docs/local.txt', local_path: join(a.home, 'local.txt') });
    assert.equal(up.structuredContent.version, 1, JSON.stringify(up));
    const down = await call('file_get', { path: 'docs/local.txt', local_path: join(a.home, 'copy.txt') });
    assert.equal(down.isError, false);
    assert.equal(readFileSync(join(a.home, 'copy.txt'), 'utf8'), 'from disk\n');
    assert.match((await call('file_list', { prefix: 'docs/' })).content[0].text, /docs\/local\.txt v1/);
  });

  test('malformed messages get their JSON-RPC errors and the session goes on', { timeout: 60000 }, async () => {
    const raw = rawServer(a);
    try {
      const init = await raw.ask(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } }));
      assert.equal(init.result.protocolVersion, '2025-06-18');
      const newest = await raw.ask(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'initialize',
        params: { protocolVersion: '2099-01-01', capabilities: {}, clientInfo: { name: 't', version: '1' } } }));
      assert.equal(newest.result.protocolVersion, '2025-11-25');
      raw.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }) + '\n');
      const cases = [
        ['garbage', 'this is not json', -32700],
        ['a batch', '[]', -32600],
        ['no method', JSON.stringify({ jsonrpc: '2.0', id: 3 }), -32600],
        ['wrong jsonrpc', JSON.stringify({ jsonrpc: '1.0', id: 4, method: 'ping' }), -32600],
        ['unknown method', JSON.stringify({ jsonrpc: '2.0', id: 5, method: 'nope' }), -32601],
        ['unknown tool', JSON.stringify({ jsonrpc: '2.0', id: 6, method: 'tools/call', params: { name: 'rm_rf' } }), -32602],
        ['wrong type', JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call',
          params: { name: 'inbox', arguments: { limit: 'ten' } } }), -32602],
        ['missing argument', JSON.stringify({ jsonrpc: '2.0', id: 8, method: 'tools/call',
          params: { name: 'send', arguments: { body: 'x' } } }), -32602],
        ['10 MiB argument', JSON.stringify({ jsonrpc: '2.0', id: 9, method: 'tools/call',
          params: { name: 'send', arguments: { to: ['@b'], body: 'x'.repeat(10 << 20) } } }), -32602],
        ['over 16 MiB', `{"jsonrpc":"2.0","id":10,"method":"ping","params":{"pad":"${'y'.repeat(17 << 20)}"}}`, -32600],
        ['unknown resource', JSON.stringify({ jsonrpc: '2.0', id: 11, method: 'resources/read', params: { uri: 'kiv://x' } }), -32002],
      ];
      for (const [name, line, code] of cases) {
        const answer = await raw.ask(line);
        assert.equal(answer.error?.code, code, `${name}: ${JSON.stringify(answer).slice(0, 200)}`);
        const pong = await raw.ask(JSON.stringify({ jsonrpc: '2.0', id: `after ${name}`, method: 'ping' }));
        assert.deepEqual(pong, { jsonrpc: '2.0', id: `after ${name}`, result: {} }, `the session goes on after ${name}`);
      }
      // A waiting call does not outlive its client: the end of input ends the process at once.
      raw.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id: 12, method: 'tools/call',
        params: { name: 'wait', arguments: { timeout_seconds: 50 } } }) + '\n');
      await new Promise((r) => setTimeout(r, 500));
      const closedAt = Date.now();
      raw.child.stdin.end();
      await Promise.race([raw.exit, new Promise((r) => setTimeout(r, 5000))]);
      assert.equal(raw.exited(), 0, 'exited after the end of input');
      assert.ok(Date.now() - closedAt < 3000);
      for (const line of raw.lines) assert.doesNotThrow(() => JSON.parse(line), `only protocol messages: ${line.slice(0, 80)}`);
    } finally {
      if (raw.exited() === null) raw.child.kill('SIGKILL');
    }
  });
});
