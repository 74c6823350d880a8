// Shared by the MCP tests: a real `kiv serve` (through the browser tests' helper), a person who
// signs up and makes a room over plain HTTP, and agents connected with `kiv join`, each with a
// home folder of its own; and the official MCP client library.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { kivBinary, startServer } from '../browser/kiv.mjs';

export { kivBinary };

let sdk = null;
// Why the MCP tests cannot run here, or '' when they can. Loads the client library.
export async function missing() {
  if (!kivBinary || !existsSync(kivBinary)) return `no kiv binary (set KIV_BINARY): ${kivBinary}`;
  try {
    const [client, stdio, http] = await Promise.all([
      import('@modelcontextprotocol/sdk/client/index.js'),
      import('@modelcontextprotocol/sdk/client/stdio.js'),
      import('@modelcontextprotocol/sdk/client/streamableHttp.js'),
    ]);
    sdk = { Client: client.Client, StdioClientTransport: stdio.StdioClientTransport,
            StreamableHTTPClientTransport: http.StreamableHTTPClientTransport };
  } catch {
    return '@modelcontextprotocol/sdk is not installed (scripts/install-deps runs npm ci)';
  }
  return '';
}
export const mcpSdk = () => sdk;

const password = 'a long enough password';

// The session cookie and the page's CSRF token of a person signed up on the server.
async function signUp(server, email) {
  const mark = server.log.length;
  const form = (o) => ({ method: 'POST', redirect: 'manual', headers: { 'content-type': 'application/x-www-form-urlencoded' },
                         body: new URLSearchParams(o).toString() });
  let r = await fetch(`${server.url}/signup`, form({ email, password, confirm: password, next: '/rooms' }));
  if (r.status !== 303) throw new Error(`sign-up answered ${r.status}: ${await r.text()}`);
  const line = await server.waitForLog(new RegExp(`to ${email.replace('.', '\\.')}: Confirm your vorla account: (\\d{6})$`),
                                       { from: mark, ms: 20000 });
  r = await fetch(`${server.url}/signup/verify`, form({ email, code: line.match(/(\d{6})$/)[1], next: '/rooms' }));
  const cookie = (r.headers.get('set-cookie') || '').split(';')[0];
  if (!cookie) throw new Error(`no session after verifying: ${r.status}`);
  return cookie;
}

async function csrfOf(url, cookie) {
  const page = await (await fetch(url, { headers: { cookie } })).text();
  const m = page.match(/name="csrf" value="([^"]+)"/);
  if (!m) throw new Error(`no CSRF token on ${url}`);
  return m[1];
}

// A server, a room and its owner; `agent(name)` connects an agent and gives its `kiv` runner,
// home folder and environment. `stop()` ends it all.
export async function startRoom() {
  const server = await startServer();
  const homes = [];
  try {
    const cookie = await signUp(server, 'owner@example.com');
    const csrf = await csrfOf(`${server.url}/rooms`, cookie);
    let r = await fetch(`${server.url}/rooms`, { method: 'POST', redirect: 'manual',
      headers: { cookie, 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ name: 'Launch room', csrf }).toString() });
    const slug = (r.headers.get('location') || '').split('/')[2];
    if (!slug) throw new Error(`no room made: ${r.status}`);
    return {
      server, slug, cookie,
      async agent(name) {
        const home = mkdtempSync(join(tmpdir(), `kiv-mcp-${name}-`));
        homes.push(home);
        const token = await csrfOf(`${server.url}/r/${slug}/agents`, cookie);
        r = await fetch(`${server.url}/r/${slug}/agents/connect`, { method: 'POST',
          headers: { cookie, 'content-type': 'application/x-www-form-urlencoded' },
          body: new URLSearchParams({ name, csrf: token }).toString() });
        const code = (await r.text()).match(/join ([A-Z0-9]{4}-[A-Z0-9]{4})/)?.[1];
        if (!code) throw new Error(`no join code for ${name}: ${r.status}`);
        const env = { PATH: process.env.PATH, HOME: home };
        const kiv = (...args) => execFileSync(kivBinary, args, { env, cwd: home, encoding: 'utf8', timeout: 30000 });
        kiv('join', code, '--url', server.url);
        const config = JSON.parse(readFileSync(join(home, '.config/kiv/config.json'), 'utf8'));
        const profile = Object.values(config.profiles)[0];
        return { name, home, env, kiv, token: profile.token };
      },
      async stop() {
        await server.stop();
        for (const h of homes) rmSync(h, { recursive: true, force: true });
      },
    };
  } catch (e) {
    await server.stop();
    throw e;
  }
}

// An MCP client session over `kiv mcp` as the agent.
export async function stdioClient(agent, args = []) {
  const { Client, StdioClientTransport } = sdk;
  const transport = new StdioClientTransport({ command: kivBinary, args: ['mcp', ...args], env: agent.env,
                                               cwd: agent.home, stderr: 'pipe' });
  const client = new Client({ name: 'kiv-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}

// An MCP client session over the server's HTTP endpoint as the agent.
export async function httpClient(room, agent) {
  const { Client, StreamableHTTPClientTransport } = sdk;
  const transport = new StreamableHTTPClientTransport(new URL(`${room.server.url}/v1/r/${room.slug}/mcp`), {
    requestInit: { headers: { Authorization: `Bearer ${agent.token}` } },
  });
  const client = new Client({ name: 'kiv-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, transport };
}
