// The real executable: what it prints and how it ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const bin = process.env.QUORRIN_BIN || path.join(repo, 'build', 'quorrin');
const base = 'http://127.0.0.1:38889';

function start() {
  const child = spawn(bin, [], { stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => { child.out += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

// Another run on this machine may still hold the port for a moment.
async function waitPortFree() {
  for (let i = 0; i < 1200; i++) {
    const inUse = await new Promise((resolve) => {
      const sock = net.connect(38889, '127.0.0.1');
      sock.once('connect', () => { sock.destroy(); resolve(true); });
      sock.once('error', () => resolve(false));
    });
    if (!inUse) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error('port 38889 stays taken');
}

async function waitReady(child) {
  for (let i = 0; i < 200; i++) {
    try {
      const r = await fetch(`${base}/status/`);
      if (r.ok) return;
    } catch { /* not yet listening */ }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`service did not start: ${child.out}`);
}

test('serves the page and the status, prints nothing, and /app/stop/ ends it with status 0', async () => {
  await waitPortFree();
  const child = start();
  await waitReady(child);
  const status = await fetch(`${base}/status/`);
  assert.equal(status.headers.get('content-type'), 'text/plain; charset=utf-8');
  const body = await status.json();
  assert.equal(body.Stage, 0);
  assert.equal(body.Input, null);
  const page = await fetch(`${base}/index1.html`);
  assert.equal(page.status, 200);
  assert.match(page.headers.get('content-type'), /^text\/html/);
  await fetch(`${base}/app/stop/`).catch(() => {}); // no answer is sent
  const { code } = await child.exited;
  assert.equal(code, 0);
  assert.equal(child.out, '');
});

test('a taken port prints one line and exits with status 0', async () => {
  await waitPortFree();
  const blocker = net.createServer();
  await new Promise((resolve) => blocker.listen(38889, '127.0.0.1', resolve));
  try {
    const child = start();
    const { code } = await child.exited;
    assert.equal(code, 0);
    const lines = child.out.split('\n');
    assert.equal(lines.length, 2, child.out);
    assert.equal(lines[1], '');
    assert.match(lines[0], /127\.0\.0\.1:38889.*in use/i);
  } finally {
    await new Promise((resolve) => blocker.close(resolve));
  }
});
