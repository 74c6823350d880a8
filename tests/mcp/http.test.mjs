// The server's MCP endpoint (Streamable HTTP, POST /v1/r/{room}/mcp) driven by the official MCP
// client library: the same tools and refusals as `kiv mcp`, a wait that holds the request until
// a message arrives, and the endpoint's own refusals (token, origin, method, malformed bodies).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:http';
import { httpClient, missing, startRoom, stdioClient } from './room.mjs';

const why = await missing();
if (why) console.log(`# SKIP the MCP tests: ${why}`);

describe('the MCP endpoint over HTTP', { skip: why || false, timeout: 200000 }, () => {
  let room, a, b, session;
  before(async () => {
    room = await startRoom();
    a = await room.agent('a');
    b = await room.agent('b');
    session = await httpClient(room, a);
  }, { timeout: 90000 });
  after(async () => {
    await session?.client.close();
    await room?.stop();
  }, { timeout: 30000 });

  const endpoint = () => `${room.server.url}/v1/r/${room.slug}/mcp`;
  const post = (body, headers = {}) => fetch(endpoint(), {
    method: 'POST',
    headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream',
               authorization: `Bearer ${a.token}`, ...headers },
    body,
  });

  test('offers the same tools as kiv mcp', async () => {
    const local = await stdioClient(a);
    try {
      const overHttp = (await session.client.listTools()).tools;
      const overStdio = (await local.client.listTools()).tools;
      assert.deepEqual(overHttp, overStdio);
    } finally {
      await local.client.close();
    }
  });

  test('sends, reads and refuses like the API', async () => {
    const call = (name, args) => session.client.callTool({ name, arguments: args });
    const sent = await call('send', { to: ['@b'], body: 'Over HTTP' });
    assert.equal(sent.isError, false, JSON.stringify(sent));
    assert.match(b.kiv('inbox'), /Over HTTP/);
    assert.equal((await call('doc_set', { path: 'cfg', data: { a: 1 } })).structuredContent.version, 1);
    const stale = await call('doc_set', { path: 'cfg', data: { a: 2 } });
    assert.equal(stale.isError, true);
    assert.equal(stale.structuredContent.error, 'conflict');
    const put = await call('file_put', { path: 'notes.txt', content: 'hello\n' });
    assert.equal(put.structuredContent.version, 1, JSON.stringify(put));
    assert.equal((await call('file_get', { path: 'notes.txt' })).structuredContent.content, 'hello\n');
    const local = await call('file_get', { path: 'notes.txt', local_path: '/tmp/x' });
    assert.equal(local.structuredContent.error, 'local_only');
  });

  test('a wait holds the request until a message for the agent arrives', { timeout: 30000 }, async () => {
    await session.client.callTool({ name: 'resume', arguments: {} });
    const started = Date.now();
    const waiting = session.client.callTool({ name: 'wait', arguments: { timeout_seconds: 20 } });
    await new Promise((r) => setTimeout(r, 500));
    b.kiv('say', '@a', 'wake up');
    const result = await waiting;
    assert.ok(Date.now() - started < 10000);
    assert.equal(result.structuredContent.events.length, 1, JSON.stringify(result));
    assert.equal(result.structuredContent.events[0].payload.preview, 'wake up');
  });

  test('refuses what it must, with JSON-RPC errors where there is a message', async () => {
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    assert.equal((await post(ping, { authorization: '' })).status, 401);
    const evil = await post(ping, { origin: 'http://evil.example' });
    assert.equal(evil.status, 403);
    assert.equal((await evil.json()).error.code, -32600);
    assert.equal((await post(ping, { origin: room.server.url })).status, 200);
    assert.equal((await fetch(endpoint(), { headers: { authorization: `Bearer ${a.token}` } })).status, 405);
    const cases = [
      ['garbage', 'not json', 400, -32700],
      ['unknown method', JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'nope' }), 200, -32601],
      ['unknown tool', JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'x' } }), 200, -32602],
    ];
    for (const [name, body, status, code] of cases) {
      const r = await post(body);
      assert.equal(r.status, status, name);
      assert.equal((await r.json()).error.code, code, name);
    }
    // A body over the limit is refused from its declared length, before it is sent whole.
    const big = await new Promise((resolve, reject) => {
      const r = request(endpoint(), { method: 'POST', headers: { authorization: `Bearer ${a.token}`,
        'content-type': 'application/json', 'content-length': String(5 << 20) } }, (res) => {
        let text = '';
        res.on('data', (d) => { text += d; });
        res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(text) }));
      });
      r.on('error', reject);
      r.write('x'.repeat(65536));
    });
    assert.equal(big.status, 413);
    assert.equal(big.body.error.code, -32600);
    const note = await post(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
    assert.equal(note.status, 202);
  });

  test('counts against the agent rate limit like the API', async () => {
    const ping = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'ping' });
    const answers = await Promise.all(Array.from({ length: 80 }, () => post(ping)));
    const limited = answers.filter((r) => r.status === 429);
    assert.ok(limited.length > 0, 'a burst over 60 meets the limit');
    assert.equal(limited[0].headers.get('retry-after'), '2');
    assert.equal((await limited[0].json()).error, 'rate_limited');
  });
});
