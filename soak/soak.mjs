// Soak test: the real executable on 127.0.0.1:38889 under load for a bounded
// time, over a folder tree that changes while it is searched.
//
//   QUORRIN_BIN=build-soak-asan/quorrin SOAK_SECONDS=600 node soak/soak.mjs
//
// Clients: status pollers every few milliseconds; a controller that starts
// searches, stops them (/stop/), resets them (/new/), reads every result and then
// fixes the groups it got (keeping the first path, deleting the rest); a client
// that sends malformed or odd requests and fetches static files. A mutator
// appends to, truncates, replaces and removes files in one part of the tree
// ("churn"); the fixes only ever name files of the other part ("stable"), where
// files are only ever added whole (by rename) and removed by fixes, so that the
// ledger of fixed contents can be checked exactly at the end.
//
// Passes when: the service never crashed nor printed a sanitizer report; every
// request was answered in time and whole, JSON where JSON is expected; every
// content a fix kept still exists in the stable part, and no file that a refused
// fix named was removed; the resident memory grew less than SOAK_RSS_MB (default
// 32) from the end of the warm-up (the first minute) to the end; the service
// holds no more descriptors, once idle, than before the load; and /app/stop/
// ends it with status 0.
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const HOST = '127.0.0.1';
const PORT = 38889;
const seconds = Number(process.env.SOAK_SECONDS || 600);
const bin = path.resolve(process.env.QUORRIN_BIN || 'build/quorrin');
const label = process.env.SOAK_LABEL || path.basename(path.dirname(bin));
const rssBoundMb = Number(process.env.SOAK_RSS_MB || 32);
const warmupSeconds = Number(process.env.SOAK_WARMUP_SECONDS || Math.min(60, Math.floor(seconds / 4)));
const requestTimeoutMs = Number(process.env.SOAK_REQUEST_TIMEOUT_MS || 60000);
const pollers = Number(process.env.SOAK_POLLERS || 4);
const pollEveryMs = Number(process.env.SOAK_POLL_MS || 5);

const random = (n) => Math.floor(Math.random() * n);
const chance = (p) => Math.random() < p;
const pick = (list) => list[random(list.length)];

// ---- the record of what happened ----

const stats = {
  requests: 0,
  byRoute: {},
  keepAliveRetries: 0,
  failures: [],
  failureCount: 0,
  searches: { started: 0, busy: 0, finished: 0, stopped: 0, stopRefused: 0, reset: 0 },
  fixes: { ok: 0, conflict: 0, failed: 0, refusedAsExpected: 0, filesDeleted: 0, groupsFixed: 0 },
  mutations: 0,
  replenished: 0,
  lost: [],
};

function fail(what) {
  stats.failureCount++;
  if (stats.failures.length < 40) stats.failures.push(what);
  if (stats.failureCount <= 5) console.log(`soak: FAILURE ${what}`);
}

function route(method, p) {
  const key = `${method} ${p.split('?')[0]}`;
  return (stats.byRoute[key] ??= { count: 0, status: {}, maxMs: 0, totalMs: 0 });
}

// ---- HTTP with a deadline, whole answers only ----

const agent = new http.Agent({ keepAlive: true, maxSockets: 32 });

function once(method, p, body) {
  return new Promise((resolve, reject) => {
    const headers = {};
    if (body !== undefined) {
      headers['Content-Type'] = 'text/plain';
      headers['Content-Length'] = Buffer.byteLength(body);
    }
    const started = Date.now();
    const req = http.request({ host: HOST, port: PORT, method, path: p, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('aborted', () => reject(new Error('answer cut short')));
      res.on('error', reject);
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        const declared = res.headers['content-length'];
        if (declared !== undefined && Number(declared) !== buf.length && method !== 'HEAD') {
          reject(new Error(`answer of ${buf.length} bytes, ${declared} declared`));
          return;
        }
        resolve({ status: res.statusCode, headers: res.headers, body: buf, ms: Date.now() - started });
      });
    });
    req.setTimeout(requestTimeoutMs, () => req.destroy(new Error(`no answer in ${requestTimeoutMs} ms`)));
    req.on('error', (err) => {
      err.reused = req.reusedSocket;
      reject(err);
    });
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// One request; a keep-alive socket that the service closed just as it was reused
// is retried once (the request never reached a handler). Any other failure is
// recorded and returned as null.
async function call(method, p, body) {
  stats.requests++;
  const r = route(method, p);
  r.count++;
  for (let attempt = 0; ; attempt++) {
    try {
      const res = await once(method, p, body);
      r.status[res.status] = (r.status[res.status] || 0) + 1;
      r.maxMs = Math.max(r.maxMs, res.ms);
      r.totalMs += res.ms;
      return res;
    } catch (err) {
      if (attempt === 0 && err.reused && (err.code === 'ECONNRESET' || err.code === 'EPIPE')) {
        stats.keepAliveRetries++;
        continue;
      }
      fail(`${method} ${p}: ${err.message}`);
      return null;
    }
  }
}

function parseJson(res, what) {
  try {
    return JSON.parse(res.body.toString('utf8'));
  } catch (err) {
    fail(`${what}: not JSON (${err.message}): ${res.body.toString('utf8').slice(0, 120)}`);
    return undefined;
  }
}

const statusKeys = ['Input', 'Location', 'TotalCount', 'Count', 'Sorted', 'Stage', 'Percentage', 'Start', 'End', 'TotalSize', 'DuplicateSize'];

async function status() {
  const res = await call('GET', '/status/');
  if (!res) return null;
  if (res.status !== 200) {
    fail(`/status/ answered ${res.status}`);
    return null;
  }
  const s = parseJson(res, '/status/');
  if (s === undefined) return null;
  const keys = Object.keys(s).join(',');
  if (keys !== statusKeys.join(',')) fail(`/status/ keys ${keys}`);
  if (![0, 1, 2, 3].includes(s.Stage)) fail(`/status/ Stage ${s.Stage}`);
  if (!(s.Percentage >= 0 && s.Percentage <= 100)) fail(`/status/ Percentage ${s.Percentage}`);
  return s;
}

function checkResult(r, what) {
  if (r === null || typeof r !== 'object' || Array.isArray(r)) return fail(`${what}: not an object`);
  if (Object.keys(r).join(',') !== 'Files,ErrorFiles,DeletedFiles') fail(`${what}: keys ${Object.keys(r)}`);
  if (r.Files !== null) {
    if (!Array.isArray(r.Files)) return fail(`${what}: Files not a list`);
    for (const g of r.Files) {
      if (!Array.isArray(g.Files) || g.Files.length < 2 || !Number.isInteger(g.Size) || g.Size < 0) {
        fail(`${what}: bad group ${JSON.stringify(g).slice(0, 200)}`);
      }
    }
  }
}

// ---- the tree ----

const base = fs.mkdtempSync(path.join(os.tmpdir(), `quorrin-soak-${label}-`));
const stableDir = path.join(base, 'stable');
const churnDir = path.join(base, 'churn');
const stagingDir = path.join(base, 'staging'); // never searched: files are written here, then renamed in
for (const d of [stableDir, churnDir, stagingDir]) fs.mkdirSync(d, { recursive: true });

let nameCounter = 0;
const uniqueName = (ext) => `f${(nameCounter++).toString(36)}${ext}`;

function randomSize() {
  if (chance(0.02)) return 4_000_000 + random(4_000_000);
  if (chance(0.1)) return 200_000 + random(1_800_000);
  return random(64_000);
}

function randomBytes(n) {
  const b = Buffer.allocUnsafe(n);
  crypto.randomFillSync(b);
  return b;
}

const sha1 = (buf) => crypto.createHash('sha1').update(buf).digest('hex');

function stableFiles() {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else if (e.isFile()) out.push(p);
    }
  };
  walk(stableDir);
  return out;
}

// A whole file appears in the stable part at once.
function putStable(content) {
  const sub = path.join(stableDir, `d${random(12)}`, chance(0.3) ? `e${random(4)}` : '');
  fs.mkdirSync(sub, { recursive: true });
  const tmp = path.join(stagingDir, uniqueName('.part'));
  fs.writeFileSync(tmp, content);
  const name = path.join(sub, uniqueName(pick(['.bin', '.dat', '.jpg', '.MP3', '', '.tar.gz'])));
  fs.renameSync(tmp, name);
  return name;
}

function seedStable() {
  for (let g = 0; g < 60; g++) {
    const content = randomBytes(randomSize());
    for (let k = 2 + random(3); k > 0; k--) putStable(content);
  }
  for (let u = 0; u < 60; u++) putStable(randomBytes(randomSize()));
}

// New duplicates keep coming: fresh groups, and new copies of contents already
// there (so that fixes keep finding work without the tree growing without end).
function replenish() {
  const files = stableFiles();
  if (files.length < 400 && chance(0.5)) {
    const content = randomBytes(randomSize());
    for (let k = 2 + random(2); k > 0; k--) putStable(content);
  } else if (files.length > 0) {
    const content = fs.readFileSync(pick(files));
    for (let k = 1 + random(2); k > 0; k--) putStable(content);
  }
  stats.replenished++;
}

// The churn part changes under the search in every way a folder can.
function churnEntries() {
  try {
    return fs.readdirSync(churnDir).map((n) => path.join(churnDir, n));
  } catch {
    return [];
  }
}

function mutate() {
  const entries = churnEntries();
  const files = entries.filter((p) => {
    try {
      return fs.lstatSync(p).isFile();
    } catch {
      return false;
    }
  });
  const op = entries.length < 40 ? 'create' : entries.length > 250 ? 'remove' : pick([
    'create', 'create', 'append', 'append', 'truncate', 'replace', 'remove', 'copyStable', 'copyChurn', 'symlink', 'dir', 'fifo',
  ]);
  try {
    switch (op) {
      case 'create': fs.writeFileSync(path.join(churnDir, uniqueName('.bin')), randomBytes(randomSize() % 300_000)); break;
      case 'append': if (files.length) fs.appendFileSync(pick(files), randomBytes(1 + random(20_000))); break;
      case 'truncate': if (files.length) fs.truncateSync(pick(files), random(10_000)); break;
      case 'replace': {
        if (!files.length) break;
        const tmp = path.join(churnDir, uniqueName('.tmp'));
        fs.writeFileSync(tmp, randomBytes(random(100_000)));
        fs.renameSync(tmp, pick(files));
        break;
      }
      case 'remove': {
        const victim = pick(entries);
        fs.rmSync(victim, { recursive: true, force: true });
        break;
      }
      case 'copyStable': {
        const s = stableFiles();
        if (s.length) fs.copyFileSync(pick(s), path.join(churnDir, uniqueName('.copy')));
        break;
      }
      case 'copyChurn': if (files.length) fs.copyFileSync(pick(files), path.join(churnDir, uniqueName('.copy'))); break;
      case 'symlink': {
        const s = stableFiles();
        const target = chance(0.5) && s.length ? pick(s) : path.join(churnDir, 'nowhere');
        fs.symlinkSync(target, path.join(churnDir, uniqueName('.lnk')));
        break;
      }
      case 'dir': {
        const d = path.join(churnDir, uniqueName(''), 'inner');
        fs.mkdirSync(d, { recursive: true });
        fs.writeFileSync(path.join(d, 'x.bin'), randomBytes(random(5000)));
        break;
      }
      case 'fifo': if (chance(0.2)) spawnSync('mkfifo', [path.join(churnDir, uniqueName('.fifo'))]); break;
    }
    stats.mutations++;
  } catch {
    // another operation took the file away first; that is the point
  }
}

// ---- the service process ----

function portFree() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(PORT, HOST, () => s.close(() => resolve(true)));
  });
}

function procStatus(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (key) => Number((text.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [])[1] || 0);
    return { rssMb: kb('VmRSS') / 1024, threads: kb('Threads') };
  } catch {
    return null;
  }
}

function fdCount(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return -1;
  }
}

async function waitIdleDescriptors(pid, atMost, ms) {
  const deadline = Date.now() + ms;
  let n = fdCount(pid);
  while (n > atMost && Date.now() < deadline) {
    await sleep(200);
    n = fdCount(pid);
  }
  return n;
}

// ---- the clients ----

let running = true;

async function poller() {
  while (running) {
    await status();
    await sleep(pollEveryMs + random(3));
  }
}

const searchFilters = () => {
  if (chance(0.7)) return { min: -1, max: -1, include: [], exclude: [] };
  return pick([
    { min: -1, max: -1, include: ['BIN', 'dat', 'mp3'], exclude: [] },
    { min: -1, max: -1, include: [], exclude: ['copy', 'gz'] },
    { min: 0.01, max: 3, include: [], exclude: [] },
    { min: -1, max: 0.05, include: [], exclude: ['jpg'] },
  ]);
};

const ledger = []; // { hash, kept } for every fix that deleted something

async function waitForStage(pred, what, ms = 600_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    const s = await status();
    if (s && pred(s)) return s;
    await sleep(20);
  }
  fail(`no ${what} within ${ms / 1000} s`);
  return null;
}

async function fixGroups(data) {
  for (const g of data.Files || []) {
    if (!running) return;
    const stable = g.Files.filter((p) => p.startsWith(stableDir + path.sep));
    if (stable.length < 2) continue;
    let contents;
    try {
      contents = stable.map((p) => fs.readFileSync(p));
    } catch {
      fail(`a stable file of a fresh result is gone: ${stable.join(' ')}`);
      continue;
    }
    const hashes = contents.map(sha1);
    if (new Set(hashes).size !== 1) {
      fail(`a group of the result holds different contents: ${stable.join(' ')}`);
      continue;
    }
    // Now and then a fix that must be refused: nothing it names may go.
    if (chance(0.12)) {
      const [a, b] = stable;
      const odd = pick([
        { keep: [], delete: [a] },
        { keep: [a], delete: [a] },
        { keep: [a, b], delete: [b] },
        { keep: [a], delete: [b, path.join(stableDir, 'no-such-file')] },
        { keep: [path.join(churnDir, 'no-such-file')], delete: [a] },
      ]);
      const res = await call('POST', '/fix/', JSON.stringify(odd));
      if (res && res.status === 200) fail(`a fix that had to be refused was carried out: ${JSON.stringify(odd)}`);
      else if (res) stats.fixes.refusedAsExpected++;
      for (const p of [a, b]) if (!fs.existsSync(p)) fail(`refused fix ${JSON.stringify(odd)} removed ${p}`);
      continue;
    }
    const keep = [stable[0]];
    const del = stable.slice(1);
    const res = await call('POST', '/fix/', JSON.stringify({ keep, delete: del }));
    if (!res) continue;
    if (res.status === 409) {
      stats.fixes.conflict++;
      continue;
    }
    if (res.status !== 200) {
      stats.fixes.failed++;
      fail(`/fix/ of an unchanged group answered ${res.status}`);
      continue;
    }
    stats.fixes.ok++;
    const record = parseJson(res, '/fix/');
    if (record === undefined) continue;
    checkResult(record, '/fix/');
    const deleted = record.DeletedFiles || {};
    for (const p of del) {
      if (!(p in deleted)) fail(`/fix/ did not record ${p}`);
      if (fs.existsSync(p)) fail(`/fix/ recorded ${p} but it is still there`);
      else stats.fixes.filesDeleted++;
    }
    let kept;
    try {
      kept = sha1(fs.readFileSync(keep[0]));
    } catch {
      fail(`the kept file ${keep[0]} is gone after its fix`);
      continue;
    }
    if (kept !== hashes[0]) fail(`the kept file ${keep[0]} changed`);
    ledger.push({ hash: hashes[0], kept: keep[0] });
    stats.fixes.groupsFixed++;
  }
}

async function readResults(stopped) {
  const data = await call('GET', '/data/');
  let parsed = null;
  if (data) {
    if (data.status !== 200) fail(`/data/ after a finished run answered ${data.status}`);
    else {
      parsed = parseJson(data, '/data/');
      if (parsed !== undefined) checkResult(parsed, '/data/');
      const sizes = (parsed?.Files || []).map((g) => g.Size);
      for (let i = 1; i < sizes.length; i++) if (sizes[i] > sizes[i - 1]) fail('/data/ groups not largest first');
    }
  }
  const errors = await call('GET', '/errors/');
  if (errors) {
    const e = parseJson(errors, '/errors/');
    if (e !== undefined && (e === null || typeof e !== 'object' || Array.isArray(e))) fail('/errors/ not a map');
  }
  const sorted = await call('GET', '/data/sort/');
  if (sorted) {
    const s = parseJson(sorted, '/data/sort/');
    if (s !== undefined) checkResult(s, '/data/sort/');
  }
  const report = await call('GET', '/download/');
  if (report) {
    const text = report.body.toString('utf8');
    if (report.status !== 200 || !text.startsWith('<') || !text.trimEnd().endsWith('</html>')) {
      fail(`/download/ answered ${report.status} with ${text.length} bytes ending ${JSON.stringify(text.slice(-30))}`);
    }
  }
  if (parsed && running) await fixGroups(parsed);
  if (stopped) stats.searches.stopped++;
}

async function controller() {
  while (running) {
    const before = await status();
    if (!before) {
      await sleep(100);
      continue;
    }
    const body = JSON.stringify({ folders: [stableDir, churnDir], filters: searchFilters() });
    const res = await call('POST', '/search/', body);
    if (!res) continue;
    if (res.status === 409) {
      stats.searches.busy++;
      await sleep(50);
      continue;
    }
    if (res.status !== 200 || res.body.toString() !== 'Search Started') {
      fail(`/search/ answered ${res.status} ${res.body.toString().slice(0, 60)}`);
      await sleep(500);
      continue;
    }
    stats.searches.started++;
    const fresh = (s) => s.Start !== before.Start;
    const action = Math.random();
    if (action < 0.15) {
      await sleep(random(400));
      const r = await call('GET', '/new/');
      if (r && r.status !== 200) fail(`/new/ answered ${r.status}`);
      stats.searches.reset++;
      continue; // the run goes on into the fresh record; the next /search/ waits for it
    }
    let stopped = false;
    if (action < 0.4) {
      const s = await waitForStage((x) => fresh(x) && x.Stage >= 2, 'content stage');
      if (s && s.Stage === 2) {
        const r = await call('GET', '/stop/');
        if (r && r.status === 200) stopped = true;
        else if (r && r.status === 400) stats.searches.stopRefused++;
        else if (r) fail(`/stop/ answered ${r.status}`);
      }
    }
    const done = await waitForStage((x) => fresh(x) && x.Stage === 3, 'finished search');
    if (!done) continue;
    stats.searches.finished++;
    await readResults(stopped);
  }
}

// Requests a page would not send, and static files, each with the answers it may get.
async function oddClient() {
  const requests = () => [
    ['GET', '/index1.html', undefined, [200]],
    ['GET', '/js/duplicate-finder.js', undefined, [200]],
    ['GET', '/', undefined, [200]],
    ['GET', '/css/', undefined, [200]],
    ['GET', '/nothing.js', undefined, [404]],
    ['GET', '/data//sort/', undefined, [301]],
    ['GET', '/a/../status/?x=1', undefined, [301]],
    ['HEAD', '/status/', undefined, [404]],
    ['GET', '/search/', undefined, [404]],
    ['GET', '/fix/status/', undefined, [404]],
    ['DELETE', '/index1.html', undefined, [200, 404, 405]],
    ['GET', '/stop/', undefined, [200, 400]],
    ['POST', '/search/', pick(['', '{', '[]', '{"folders":[1]}', '{"folders":[],"filters":"x"}', '{"folders":[]}',
      randomBytes(64).toString('latin1'), '{"folders":' + '['.repeat(5000)]), [400]],
    ['POST', '/fix/', pick(['', 'not json', '[]', '{"delete":[null,1,true]}', '{"keep":' + '['.repeat(5000)]), [500]],
    ['POST', '/fix/', pick(['{"keep":[],"delete":[]}', '{"keep":"x","delete":{}}', '{}']), [200], 'json'],
    ['POST', '/path/verify/', JSON.stringify([stableDir, churnDir]), [200]],
    ['POST', '/path/verify/', JSON.stringify([base, stableDir]), [409]],
    ['POST', '/path/verify/', JSON.stringify([stableDir + '/', stableDir]), [409]],
    ['POST', '/path/verify/', pick(['["/a",1]', '{}', 'x']), [400]],
    ['PUT', '/handle/', '0042', [200], '42'],
    ['PUT', '/handle/', '-0', [200], '0'],
    ['PUT', '/handle/', pick([' 1', '9223372036854775808', '', '1\n', '0x10']), [400]],
  ];
  while (running) {
    const [method, p, body, allowed, expect] = pick(requests());
    const res = await call(method, p, body);
    if (res) {
      if (!allowed.includes(res.status)) fail(`${method} ${p} ${JSON.stringify(body ?? '').slice(0, 40)} answered ${res.status}`);
      else if (expect === 'json') parseJson(res, `${method} ${p}`);
      else if (expect !== undefined && res.body.toString() !== expect) fail(`${method} ${p} answered ${res.body.toString()}`);
    }
    await sleep(20 + random(40));
  }
}

async function mutator() {
  while (running) {
    mutate();
    await sleep(5 + random(25));
  }
}

async function replenisher() {
  while (running) {
    await sleep(800 + random(1200));
    if (running) replenish();
  }
}

// ---- the run ----

async function main() {
  if (!fs.existsSync(bin)) {
    console.log(`soak: no executable at ${bin}`);
    process.exit(2);
  }
  if (!(await portFree())) {
    console.log(`soak: ${HOST}:${PORT} is taken by another process; stop it first (nothing was started)`);
    process.exit(2);
  }
  seedStable();
  for (let i = 0; i < 80; i++) mutate();

  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorrin-soak-cwd-'));
  const outFile = path.join(base, 'service.out');
  const errFile = path.join(base, 'service.err');
  const env = {
    ...process.env,
    ASAN_OPTIONS: 'halt_on_error=1:detect_leaks=1:quarantine_size_mb=8:abort_on_error=0',
    UBSAN_OPTIONS: 'halt_on_error=1:print_stacktrace=1',
    TSAN_OPTIONS: 'halt_on_error=1:second_deadlock_stack=1',
  };
  const child = spawn(bin, [], { cwd: workDir, env, stdio: ['ignore', fs.openSync(outFile, 'w'), fs.openSync(errFile, 'w')] });
  let exit = null;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exit = { code, signal }))));

  let ready = false;
  for (let i = 0; i < 600 && !ready && !exit; i++) {
    try {
      ready = (await once('GET', '/status/')).status === 200;
    } catch {
      await sleep(100);
    }
  }
  if (!ready) {
    console.log(`soak: the service did not start (${JSON.stringify(exit)}): ${fs.readFileSync(outFile, 'utf8').slice(0, 300)}`);
    process.exit(1);
  }
  agent.destroy();
  await sleep(1500);
  const fdBefore = fdCount(child.pid);
  const fdsAtStart = fs.readdirSync(`/proc/${child.pid}/fd`).map((n) => {
    try {
      return fs.readlinkSync(`/proc/${child.pid}/fd/${n}`);
    } catch {
      return '?';
    }
  });
  console.log(`soak[${label}]: pid ${child.pid}, ${fdBefore} descriptors idle, ${seconds} s of load, tree in ${base}`);

  const samples = [];
  const t0 = Date.now();
  const sampler = setInterval(() => {
    const s = procStatus(child.pid);
    if (s) samples.push({ t: (Date.now() - t0) / 1000, ...s, fds: fdCount(child.pid) });
  }, 1000);
  const progress = setInterval(() => {
    const last = samples[samples.length - 1] || {};
    console.log(`soak[${label}]: ${Math.round((Date.now() - t0) / 1000)} s, ${stats.requests} requests, ` +
      `${stats.searches.started} searches, ${stats.fixes.filesDeleted} files fixed, rss ${last.rssMb?.toFixed(1)} MB, ` +
      `${last.threads} threads, ${last.fds} fds, ${stats.failureCount} failures`);
  }, 60_000);

  const clients = [controller(), oddClient(), mutator(), replenisher()];
  for (let i = 0; i < pollers; i++) clients.push(poller());
  const watchdog = exited.then(() => {
    if (running) fail(`the service ended during the load: ${JSON.stringify(exit)}`);
    running = false;
  });
  await Promise.race([sleep(seconds * 1000), watchdog]);
  running = false;
  await Promise.all(clients);
  clearInterval(progress);

  // Quiet down: no run under way, every connection closed.
  if (!exit) {
    for (let i = 0; i < 600; i++) {
      const s = await status();
      if (!s || s.Stage !== 2) break;
      await call('GET', '/stop/');
      await sleep(100);
    }
    // A run that is still going makes /search/ busy; wait for an empty search to be taken.
    for (let i = 0; i < 3000; i++) {
      const r = await call('POST', '/search/', JSON.stringify({ folders: [], filters: { min: -1, max: -1, include: [], exclude: [] } }));
      if (!r || r.status === 200) break;
      await sleep(100);
    }
    await waitForStage((x) => x.Stage === 3 && Array.isArray(x.Input) && x.Input.length === 0, 'idle engine', 120_000);
  }
  agent.destroy();
  clearInterval(sampler);
  const fdAfter = exit ? -1 : await waitIdleDescriptors(child.pid, fdBefore, 30_000);
  let fdsLeft = [];
  if (!exit && fdAfter > fdBefore) {
    fdsLeft = fs.readdirSync(`/proc/${child.pid}/fd`).map((n) => {
      try {
        return fs.readlinkSync(`/proc/${child.pid}/fd/${n}`);
      } catch {
        return '?';
      }
    }).filter((l) => !fdsAtStart.includes(l) || l.startsWith('socket'));
    fail(`${fdAfter} descriptors open once idle, ${fdBefore} before the load: ${fdsLeft.slice(0, 10).join(' ')}`);
  }

  // Memory: growth from the end of the warm-up to the end.
  const afterWarmup = samples.filter((s) => s.t >= warmupSeconds);
  const rssAtWarmup = afterWarmup.length ? afterWarmup[0].rssMb : NaN;
  const rssMax = Math.max(...samples.map((s) => s.rssMb));
  const rssEnd = samples.length ? samples[samples.length - 1].rssMb : NaN;
  const rssGrowth = afterWarmup.length ? Math.max(...afterWarmup.map((s) => s.rssMb)) - rssAtWarmup : NaN;
  if (!(rssGrowth < rssBoundMb)) fail(`resident memory grew ${rssGrowth.toFixed(1)} MB after the warm-up (bound ${rssBoundMb} MB)`);

  // Files: every content a fix kept still exists in the stable part.
  const present = new Set(stableFiles().map((p) => sha1(fs.readFileSync(p))));
  for (const entry of ledger) if (!present.has(entry.hash)) stats.lost.push(entry);
  if (stats.lost.length) fail(`${stats.lost.length} fixed contents have no copy left`);

  // The end: /app/stop/ gives no answer and ends the process with status 0.
  if (!exit) {
    try {
      await once('GET', '/app/stop/');
    } catch {
      // no answer is sent
    }
    await Promise.race([exited, sleep(30_000)]);
    if (!exit) {
      fail('the service did not end on /app/stop/');
      child.kill('SIGKILL');
    }
  }
  if (exit && (exit.code !== 0 || exit.signal)) fail(`the service ended with ${JSON.stringify(exit)}`);
  const errText = fs.readFileSync(errFile, 'utf8');
  if (/ERROR: (AddressSanitizer|LeakSanitizer)|WARNING: ThreadSanitizer|runtime error:/.test(errText)) {
    fail(`sanitizer report on standard error (${errFile}): ${errText.split('\n').slice(0, 3).join(' | ')}`);
  }

  const routes = Object.entries(stats.byRoute).sort((a, b) => b[1].count - a[1].count);
  const elapsed = (Date.now() - t0) / 1000;
  const summary = {
    build: label,
    seconds: Math.round(elapsed),
    requests: stats.requests,
    requestsPerSecond: Math.round(stats.requests / elapsed),
    keepAliveRetries: stats.keepAliveRetries,
    slowestMs: Math.max(...routes.map(([, r]) => r.maxMs)),
    searches: stats.searches,
    fixes: stats.fixes,
    ledgerEntries: ledger.length,
    filesLost: stats.lost.length,
    treeMutations: stats.mutations,
    replenished: stats.replenished,
    rssMb: { atWarmup: Number(rssAtWarmup.toFixed(1)), max: Number(rssMax.toFixed(1)), end: Number(rssEnd.toFixed(1)),
      growthAfterWarmup: Number(rssGrowth.toFixed(1)), bound: rssBoundMb, warmupSeconds },
    threadsMax: Math.max(...samples.map((s) => s.threads)),
    descriptors: { idleBefore: fdBefore, idleAfter: fdAfter, maxDuringLoad: Math.max(...samples.map((s) => s.fds)) },
    exit,
    failures: stats.failureCount,
  };
  console.log(`soak[${label}]: routes:`);
  for (const [k, r] of routes) {
    console.log(`  ${k.padEnd(22)} ${String(r.count).padStart(8)}  ${JSON.stringify(r.status)}  avg ${(r.totalMs / r.count).toFixed(1)} ms, max ${r.maxMs} ms`);
  }
  console.log(`soak[${label}]: summary ${JSON.stringify(summary)}`);
  fs.writeFileSync(path.join(path.dirname(bin), `soak-${label}.json`), JSON.stringify({ summary, routes: stats.byRoute, failures: stats.failures, samples }, null, 1));
  if (stats.failureCount) {
    console.log(`soak[${label}]: FAILED (${stats.failureCount}):`);
    for (const f of stats.failures) console.log(`  ${f}`);
    console.log(`soak[${label}]: the tree and the service output stay in ${base}`);
    process.exit(1);
  }
  fs.rmSync(base, { recursive: true, force: true });
  fs.rmSync(workDir, { recursive: true, force: true });
  console.log(`soak[${label}]: PASSED`);
}

main().catch((err) => {
  console.log(`soak: ${err.stack}`);
  process.exit(1);
});
