// Shared pieces of the browser tests: the service process, the browser, the page
// and its log, fixture trees, waiting and screenshots.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const serviceBinary = process.env.QUORRIN_BIN
  ? path.resolve(process.env.QUORRIN_BIN)
  : path.join(repoRoot, 'build', 'quorrin');
export const BASE = 'http://127.0.0.1:38889';
export const PAGE = `${BASE}/index1.html`;
export const screenshotDir = path.join(repoRoot, 'build', 'screenshots');

const NOBODY = 65534;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Retries an assertion until it holds or the time is up; the last failure is thrown.
export async function eventually(check, { timeout = 10000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      if (Date.now() >= deadline) throw err;
    }
    await sleep(interval);
  }
}

async function statusAnswers() {
  try {
    const res = await fetch(`${BASE}/status/`, { signal: AbortSignal.timeout(1000) });
    return res.ok;
  } catch {
    return false;
  }
}

export async function getStatus() {
  const res = await fetch(`${BASE}/status/`);
  assert.equal(res.status, 200);
  return JSON.parse(await res.text());
}

// Whether a user without privileges can reach and run the executable.
function othersCanRun(file) {
  for (let p = file; ; p = path.dirname(p)) {
    if ((fs.statSync(p).mode & 0o001) === 0) return false;
    if (p === path.dirname(p)) return true;
  }
}

// Starts the service on 127.0.0.1:38889 with a PATH that holds only a fake
// SelectFolder.exe of this run (when `picker` is set) and the system folders, and
// waits until /status/ answers. `unprivileged`: when the tests run as root, run the
// service as nobody, so that files without read permission really cannot be read.
export async function startService({ picker = false, unprivileged = false } = {}) {
  assert.ok(fs.existsSync(serviceBinary), `no service executable at ${serviceBinary} (build it, or set QUORRIN_BIN)`);
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), 'quorrin-e2e-'));
  const binDir = path.join(dir, 'bin');
  const tmpDir = path.join(dir, 'tmp');
  await fsp.mkdir(binDir);
  await fsp.mkdir(tmpDir);
  if (picker) {
    // Prints the answer the test left beside it, or fails when there is none.
    await fsp.writeFile(path.join(binDir, 'SelectFolder.exe'),
      '#!/bin/sh\nanswer="$(dirname "$0")/answer"\n[ -f "$answer" ] || exit 1\ncat "$answer"\n', { mode: 0o755 });
  }
  const dropRoot = unprivileged && process.getuid && process.getuid() === 0 && othersCanRun(serviceBinary);
  if (dropRoot) {
    await fsp.chmod(dir, 0o755);
    await fsp.chmod(binDir, 0o755);
    await fsp.chmod(tmpDir, 0o777);
  }

  // Another program may hold the port for a while (other test runs on this machine).
  const deadline = Date.now() + 120000;
  for (;;) {
    try {
      return await launchService({ dir, binDir, tmpDir, dropRoot });
    } catch (err) {
      if (!/address already in use|already answers/i.test(err.message) || Date.now() > deadline) {
        await fsp.rm(dir, { recursive: true, force: true });
        throw err;
      }
      await sleep(500);
    }
  }
}

async function launchService({ dir, binDir, tmpDir, dropRoot }) {
  assert.equal(await statusAnswers(), false, 'something already answers on 127.0.0.1:38889');
  const proc = spawn(serviceBinary, [], {
    cwd: tmpDir,
    env: { PATH: `${binDir}:/usr/local/bin:/usr/bin:/bin`, HOME: tmpDir, TMPDIR: tmpDir, LANG: 'C.UTF-8' },
    stdio: ['ignore', 'pipe', 'pipe'],
    ...(dropRoot ? { uid: NOBODY, gid: NOBODY } : {}),
  });
  let output = '';
  proc.stdout.on('data', (d) => { output += d; });
  proc.stderr.on('data', (d) => { output += d; });
  let exited = false;
  const exit = new Promise((resolve) => {
    proc.on('exit', (code, signal) => { exited = true; resolve({ code, signal }); });
    proc.on('error', (err) => { output += String(err); exited = true; resolve({ code: null, signal: null }); });
  });

  const deadline = Date.now() + 15000;
  while (!(await statusAnswers())) {
    if (exited) throw new Error(`the service ended before answering: ${output}`);
    if (Date.now() > deadline) {
      proc.kill('SIGKILL');
      throw new Error(`the service did not answer /status/ within 15 s: ${output}`);
    }
    await sleep(50);
  }
  if (exited) throw new Error(`the service ended before answering: ${output}`);

  return {
    dir,
    unprivileged: dropRoot,
    output: () => output,
    async setPickerAnswer(text) {
      const file = path.join(binDir, 'answer');
      if (text === null) await fsp.rm(file, { force: true });
      else await fsp.writeFile(file, text, { mode: 0o644 });
    },
    async stop() {
      if (!exited) {
        // The service ends at once and sends no answer.
        await fetch(`${BASE}/app/stop/`, { signal: AbortSignal.timeout(2000) }).catch(() => {});
        const ended = await Promise.race([exit, sleep(5000).then(() => null)]);
        if (!ended) {
          proc.kill('SIGKILL');
          await exit;
        }
      }
      await fsp.rm(dir, { recursive: true, force: true });
    },
  };
}

// A fresh folder for one test's files, readable (and writable, for fixes) by a
// service that runs unprivileged.
export async function makeTree(files = {}) {
  const root = await fsp.mkdtemp(path.join(os.tmpdir(), 'quorrin-tree-'));
  await fsp.chmod(root, 0o777);
  for (const [rel, what] of Object.entries(files)) {
    await addFile(root, rel, what);
  }
  return root;
}

// what: a string or Buffer (the content), or {size, sparse: true} for a file of
// that many bytes that takes no room, or {content, mode}.
export async function addFile(root, rel, what) {
  const file = path.join(root, rel);
  let dir = path.dirname(file);
  const made = [];
  while (!fs.existsSync(dir)) {
    made.unshift(dir);
    dir = path.dirname(dir);
  }
  for (const d of made) {
    await fsp.mkdir(d);
    await fsp.chmod(d, 0o777);
  }
  if (typeof what === 'string' || Buffer.isBuffer(what)) {
    await fsp.writeFile(file, what);
    await fsp.chmod(file, 0o666);
  } else if (what.sparse) {
    await fsp.writeFile(file, '');
    await fsp.truncate(file, what.size);
    await fsp.chmod(file, 0o666);
  } else {
    await fsp.writeFile(file, what.content);
    await fsp.chmod(file, what.mode ?? 0o666);
  }
  return file;
}

export async function removeTree(root) {
  if (root) await fsp.rm(root, { recursive: true, force: true });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
      '--disable-sync', '--no-first-run', '--disable-quic'],
  });
}

// A new page at 1280x800 in a context of its own, with a log of what went wrong
// (console errors, script errors, answers of 400 and above) and of its dialogs.
// Prompts are answered from `page.promptAnswers` (null dismisses); alerts are accepted.
export async function newPage(browser, { initScript } = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, acceptDownloads: true });
  if (initScript) await context.addInitScript(initScript);
  const page = await context.newPage();
  const log = { consoleErrors: [], pageErrors: [], badAnswers: [], failedRequests: [], dialogs: [] };
  page.promptAnswers = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') log.consoleErrors.push(msg.text());
  });
  page.on('pageerror', (err) => log.pageErrors.push(String(err)));
  page.on('response', (res) => {
    if (res.status() >= 400) log.badAnswers.push({ path: new URL(res.url()).pathname, status: res.status() });
  });
  page.on('requestfailed', (req) => {
    const failure = req.failure();
    // A page that reloads or closes cancels its outstanding polls.
    if (failure && failure.errorText !== 'net::ERR_ABORTED') log.failedRequests.push(`${req.url()} ${failure.errorText}`);
  });
  page.on('dialog', async (dialog) => {
    log.dialogs.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === 'prompt') {
      const answer = page.promptAnswers.shift();
      if (answer === null || answer === undefined) await dialog.dismiss();
      else await dialog.accept(answer);
    } else {
      await dialog.accept();
    }
  });
  return { context, page, log };
}

// Nothing went wrong on the page but the refusals the test expects, given as
// {path, status}. Console lines about those refusals are the browser's own.
export function assertCleanLog(log, expected = []) {
  assert.deepEqual(log.pageErrors, [], 'script errors on the page');
  assert.deepEqual(log.failedRequests, [], 'requests that failed');
  const unexpected = log.badAnswers.filter((a) => !expected.some((e) => e.path === a.path && e.status === a.status));
  assert.deepEqual(unexpected, [], 'unexpected error answers');
  const consoleErrors = log.consoleErrors.filter((t) => !/^Failed to load resource: the server responded with a status of/.test(t));
  assert.deepEqual(consoleErrors, [], 'console errors');
  const refusals = log.consoleErrors.length - consoleErrors.length;
  assert.ok(refusals <= log.badAnswers.length, 'console reports refusals that no answer explains');
}

// Opens the page and waits until AngularJS and the tag inputs are up.
export async function openPage(page) {
  await page.goto(PAGE);
  await page.waitForFunction(() => {
    const root = document.querySelector('[ng-controller="FoldersCtrl"]');
    return root && root.classList.contains('ng-scope') && document.querySelectorAll('.bootstrap-tagsinput').length === 2;
  }, null, { timeout: 10000 });
}

// A field of the page controller, read through AngularJS's debug data.
export async function scopeField(page, name) {
  return page.evaluate((field) => {
    const root = document.querySelector('[ng-controller="FoldersCtrl"]');
    return window.angular.element(root).scope()[field];
  }, name);
}

export async function screenshot(page, name) {
  await fsp.mkdir(screenshotDir, { recursive: true });
  await page.screenshot({ path: path.join(screenshotDir, `${name}.png`) });
}

// Adds a folder through the plain-browser stand-in: the service has no picker, so
// the page asks for the path.
export async function addFolderByPrompt(page, folder) {
  const before = await page.locator('.folder-table tr').count();
  page.promptAnswers.push(folder);
  await page.click('#id-submit');
  await eventually(async () => assert.equal(await page.locator('.folder-table tr').count(), before + 1));
}

export async function folderRows(page) {
  return page.$$eval('.folder-table tr', (rows) => rows.map((r) => {
    const cells = r.querySelectorAll('td');
    return [cells[0].textContent.trim(), cells[1].textContent.trim()];
  }));
}

export async function waitForResults(page, timeout = 60000) {
  await page.locator('.result-table').waitFor({ state: 'visible', timeout });
  // The numbers come with the poll, the groups with /data/; both set mode 3 together.
  await eventually(async () => assert.equal(await scopeField(page, 'mode'), 3), { timeout });
}

// Returns the service to stage 0, so that a page loaded next starts in the folders view.
export async function resetService() {
  const res = await fetch(`${BASE}/new/`);
  assert.equal(res.status, 200);
}

export async function waitForStage(stage, timeout = 60000) {
  await eventually(async () => assert.equal((await getStatus()).Stage, stage), { timeout, interval: 100 });
}
