// A whole search through the page: the progress views, the results view with its
// numbers, size texts, percentages, errors and groups, "Show more...", a page loaded
// after the search, and "New".
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  BASE, addFolderByPrompt, assertCleanLog, eventually, getStatus, launchBrowser, makeTree, newPage,
  openPage, removeTree, resetService, scopeField, screenshot, startService, waitForResults, waitForStage,
} from './helpers.mjs';

const PAIRS = 501;

async function text(page, selector) {
  return (await page.locator(selector).innerText()).trim();
}

// The Result table as the user reads it: each number, and its percentage or null when hidden.
async function resultTable(page) {
  const out = {};
  for (const id of ['total-files', 'total-data', 'unique-files', 'unique-data', 'duplicate-files', 'duplicate-data']) {
    out[id] = await text(page, `#id-${id}`);
    const percent = page.locator(`#id-${id}-percent`);
    if (await percent.count()) out[`${id} %`] = (await percent.isVisible()) ? (await percent.innerText()).trim() : null;
  }
  return out;
}

async function groupPaths(page, index) {
  return page.locator('.duplicate-group').nth(index).locator('.group-path').allInnerTexts();
}

async function runSearchFromPage(page, folder) {
  await addFolderByPrompt(page, folder);
  await page.click('#id-start');
  await waitForResults(page);
}

describe('search and results', () => {
  let service;
  let browser;
  const trees = [];

  before(async () => {
    // Unprivileged, so that files without read permission fail to open as they would for a user.
    service = await startService({ unprivileged: true });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    for (const t of trees) await removeTree(t);
  });

  async function tree(files) {
    const root = await makeTree(files);
    trees.push(root);
    return root;
  }

  test('the scanning and comparing views follow the polled stage, and "Stop" asks the service', async () => {
    await resetService();
    const { context, page, log } = await newPage(browser);
    await openPage(page);
    let status = { Input: ['/data'], Location: '/data/photos/2016/a-very-long-name'.padEnd(300, 'x'), TotalCount: 1234,
      Count: 7, Sorted: false, Stage: 1, Percentage: 0, Start: '2016-09-24T10:00:00Z', End: '2016-09-24T10:00:00Z',
      TotalSize: 12.5, DuplicateSize: 0 };
    await page.route('**/status/', (route) => route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: typeof status === 'string' ? status : JSON.stringify(status) }));
    await page.route('**/stop/', (route) => route.fulfill({ status: 200, body: '' }));
    // A started search: the answer comes from the service as usual, the polls from the test.
    await page.route('**/search/', (route) => route.fulfill({ status: 200, body: 'Search Started' }));
    await addFolderByPrompt(page, '/data');
    await page.click('#id-start');

    await eventually(async () => assert.equal(await scopeField(page, 'mode'), 1));
    const scanning = await page.locator('.scan-table').innerText();
    assert.match(scanning, /Analysing/);
    assert.match(scanning, /Total files scanned\s+1234/);
    const cut = await page.locator('.scan-table .one-line').evaluate((el) => ({ width: el.getBoundingClientRect().width, full: el.scrollWidth }));
    assert.ok(cut.width <= 720 && cut.full > cut.width, `the long path is cut: ${JSON.stringify(cut)}`);
    assert.ok(!(await page.locator('#id-start').isVisible()));
    await screenshot(page, 'search-scanning');

    status = { ...status, Stage: 2, Location: '/data/photos/b.jpg', TotalCount: 1500, Count: 12, Percentage: 42.46 };
    await eventually(async () => assert.equal(await scopeField(page, 'mode'), 2));
    const comparing = await page.locator('.compare-table').innerText();
    assert.match(comparing, /Total files\s+1500/);
    assert.match(comparing, /Processing\s+\/data\/photos\/b\.jpg/);
    assert.match(comparing, /Duplicates found\s+12/);
    assert.equal(await text(page, '.compare-table .progress-bar'), '42.5%');
    assert.equal(await page.locator('.compare-table .progress-bar').evaluate((el) => el.style.width), '42.5%');
    await screenshot(page, 'search-comparing');

    const stop = page.waitForRequest((r) => r.url() === `${BASE}/stop/`);
    await page.locator('button', { hasText: /^Stop$/ }).click();
    await stop;
    // A poll that cannot be read changes nothing.
    status = 'not json';
    await page.waitForTimeout(1200);
    assert.equal(await scopeField(page, 'mode'), 2);
    assertCleanLog(log, [{ path: '/selectfolder/', status: 500 }]);
    await context.close();
  });

  test('a whole search shows its numbers, errors and groups in order, and "Show more..." shows the rest', async () => {
    const files = {
      'data/triple/a.bin': 'T'.repeat(1500000),
      'data/triple/b.bin': 'T'.repeat(1500000),
      'data/triple/c.bin': 'T'.repeat(1500000),
      // Distinct sizes: only their sizes count, nothing reads them.
      'data/big/one.img': { sparse: true, size: 495000000 },
      'data/big/two.img': { sparse: true, size: 500140306 },
      'data/locked/u1.bin': { content: 'L'.repeat(4096), mode: 0o000 },
      'data/locked/u2.bin': { content: 'L'.repeat(4096), mode: 0o000 },
    };
    for (let i = 1; i <= PAIRS; i++) {
      const name = String(i).padStart(3, '0');
      files[`data/pairs/p${name}/a.txt`] = 'p'.repeat(i);
      files[`data/pairs/p${name}/b.txt`] = 'p'.repeat(i);
    }
    const root = await tree(files);
    const folder = path.join(root, 'data');
    // 1009 candidates of 999.9 MB in all; 503 confirmed copies of 3.125751 MB.
    await resetService();
    const { context, page, log } = await newPage(browser);
    await openPage(page);
    await runSearchFromPage(page, folder);
    await eventually(async () => assert.equal(await page.locator('.duplicate-group').count(), 500));

    assert.deepEqual(await resultTable(page), {
      'total-files': '1009',
      'total-data': '999.90 MB',
      'unique-files': '506',
      'unique-files %': '(50.1%)',
      'unique-data': '996.80 MB',
      'unique-data %': '(99.7%)',
      'duplicate-files': '503',
      'duplicate-files %': '(49.9%)',
      'duplicate-data': '3.10 MB',
      'duplicate-data %': '(0.3%)',
    });
    assert.equal(await page.locator('#id-unique-files').evaluate((el) => getComputedStyle(el).color), 'rgb(0, 170, 0)');
    assert.equal(await page.locator('#id-duplicate-files').evaluate((el) => getComputedStyle(el).fontSize), '18px');

    assert.deepEqual((await page.locator('.input-list .group-path').allInnerTexts()).map((t) => t.trim()), [`1 ${folder}`]);

    // The Errors list: the error texts, not the paths alone.
    const errors = await page.locator('.error-list .error-line').allInnerTexts();
    if (service.unprivileged || process.getuid() !== 0) {
      assert.ok(await page.locator('.error-list').isVisible());
      assert.equal(errors.length, 2);
      ['u1.bin', 'u2.bin'].forEach((name, i) => {
        assert.ok(errors[i].startsWith(`open ${path.join(folder, 'locked', name)}: `), errors[i]);
      });
    }
    await screenshot(page, 'search-results');

    // Largest group first, each group's paths in walk order.
    const head = page.locator('.duplicate-group').first().locator('.group-head');
    assert.deepEqual((await head.locator('.badge').allInnerTexts()).map((t) => t.trim()), ['1', '1.50MB x 3']);
    assert.equal(await head.locator('.group-size').getAttribute('title'), 'Size of each file in this group');
    assert.deepEqual(await groupPaths(page, 0), ['a.bin', 'b.bin', 'c.bin'].map((f) => path.join(folder, 'triple', f)));
    assert.deepEqual(await groupPaths(page, 1), ['a.txt', 'b.txt'].map((f) => path.join(folder, 'pairs', 'p501', f)));
    assert.deepEqual(await groupPaths(page, 499), ['a.txt', 'b.txt'].map((f) => path.join(folder, 'pairs', 'p003', f)));
    assert.equal((await page.locator('.duplicate-group').nth(499).locator('.group-number').innerText()).trim(), '500');

    // 502 groups: the row shows while some are left out.
    const more = page.locator('.show-more');
    assert.ok(await more.isVisible());
    assert.equal(await more.locator('a#more').getAttribute('href'), '/download/');
    assert.equal(await more.locator('a#more').getAttribute('download'), 'result');
    await more.locator('button', { hasText: 'Show more...' }).click();
    await eventually(async () => assert.equal(await page.locator('.duplicate-group').count(), 502));
    assert.ok(!(await more.isVisible()));
    assert.deepEqual(await groupPaths(page, 501), ['a.txt', 'b.txt'].map((f) => path.join(folder, 'pairs', 'p001', f)));
    assert.equal((await page.locator('.duplicate-group').nth(501).locator('.group-number').innerText()).trim(), '502');
    await eventually(async () => assert.equal(await page.evaluate(() => window.location.hash), '#more'), { timeout: 3000 });
    await page.locator('.duplicate-group').nth(501).scrollIntoViewIfNeeded();
    await screenshot(page, 'search-show-more');

    // "Save the Result" offers the report under the name "result".
    const link = page.locator('.result-buttons a', { hasText: 'Save the Result' });
    assert.equal(await link.getAttribute('download'), 'result');
    await link.scrollIntoViewIfNeeded();
    const download = page.waitForEvent('download');
    await link.click();
    assert.match((await download).suggestedFilename(), /^result/);
    const report = await page.evaluate(async () => {
      const res = await fetch('/download/');
      return { status: res.status, type: res.headers.get('content-type') };
    });
    assert.deepEqual(report, { status: 200, type: 'text/html; charset=utf-8' });

    assertCleanLog(log, [{ path: '/selectfolder/', status: 500 }]);
    await context.close();
  });

  const sizeCases = [
    {
      name: 'a search of 1000 MB without duplicates shows 1.00 GB and percentages of 0.0% and 100.0%',
      files: { 'g/one.img': { sparse: true, size: 600000000 }, 'g/two.img': { sparse: true, size: 400000000 } },
      table: {
        'total-files': '2', 'total-data': '1.00 GB',
        'unique-files': '2', 'unique-files %': '(100.0%)', 'unique-data': '1.00 GB', 'unique-data %': '(100.0%)',
        'duplicate-files': '0', 'duplicate-files %': '(0.0%)', 'duplicate-data': '0.00 MB', 'duplicate-data %': '(0.0%)',
      },
    },
    {
      name: 'a search over no files hides all four percentages',
      files: { 'g/empty.txt': '' },
      table: {
        'total-files': '0', 'total-data': '0.00 MB',
        'unique-files': '0', 'unique-files %': null, 'unique-data': '0.00 MB', 'unique-data %': null,
        'duplicate-files': '0', 'duplicate-files %': null, 'duplicate-data': '0.00 MB', 'duplicate-data %': null,
      },
    },
  ];

  for (const c of sizeCases) {
    test(c.name, async () => {
      const root = await tree(c.files);
      await resetService();
      const { context, page, log } = await newPage(browser);
      await openPage(page);
      await runSearchFromPage(page, path.join(root, 'g'));
      assert.deepEqual(await resultTable(page), c.table);
      assert.equal(await page.locator('.duplicate-group').count(), 0);
      assert.ok(!(await page.locator('.error-list').isVisible()));
      assert.ok(!(await page.locator('.show-more').isVisible()));
      assertCleanLog(log, [{ path: '/selectfolder/', status: 500 }]);
      await context.close();
    });
  }

  test('a page loaded after a finished search shows the results; "New" returns to the folders view', async () => {
    const root = await tree({ 'n/x/one.txt': 'same', 'n/y/two.txt': 'same' });
    const folder = path.join(root, 'n');
    await resetService();
    const res = await fetch(`${BASE}/search/`, {
      method: 'POST',
      body: JSON.stringify({ folders: [folder], filters: { min: -1, max: -1, include: [], exclude: [] } }),
    });
    assert.equal(res.status, 200);
    await waitForStage(3);

    const { context, page, log } = await newPage(browser);
    await openPage(page);
    await waitForResults(page);
    assert.equal(await text(page, '#id-total-files'), '2');
    assert.equal(await text(page, '#id-duplicate-files'), '1');
    assert.deepEqual(await groupPaths(page, 0), [path.join(folder, 'x', 'one.txt'), path.join(folder, 'y', 'two.txt')]);
    await screenshot(page, 'search-reloaded');

    await page.locator('button', { hasText: /^New$/ }).click();
    await page.waitForEvent('load');
    await openPage(page);
    assert.equal((await getStatus()).Stage, 0);
    assert.equal(await scopeField(page, 'mode'), 0);
    assert.ok(await page.locator('#id-start').isVisible());
    assert.match(await page.getAttribute('#id-start', 'class'), /\bdisabled\b/);
    assert.equal(await page.locator('.folder-table tr').count(), 0);
    assert.ok(!(await page.locator('.result-table').isVisible()));
    await screenshot(page, 'search-new');
    assertCleanLog(log);
    await context.close();
  });
});
