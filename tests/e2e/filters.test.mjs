// The extension and size filters: what the page sends to /search/ for each choice,
// and what the search then counts.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  BASE, addFolderByPrompt, assertCleanLog, eventually, launchBrowser, makeTree, newPage, openPage, removeTree,
  resetService, scopeField, screenshot, startService, waitForResults,
} from './helpers.mjs';

async function tagTexts(page, box) {
  return page.$$eval(`${box} .tag`, (tags) => tags.map((t) => t.textContent));
}

// Types one entry into a tag input and confirms it the given way.
async function typeTag(page, box, text, confirm) {
  const input = page.locator(`${box} .bootstrap-tagsinput input`);
  await input.click();
  await input.pressSequentially(text);
  if (confirm === 'enter') await input.press('Enter');
  else if (confirm === 'comma') await input.press(',');
  else await page.locator('#id-panel-body').click({ position: { x: 5, y: 5 } }); // leaves the field
}

describe('filters', () => {
  let service;
  let browser;
  let tree;
  let folder;

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    tree = await makeTree({
      'files/a.jpg': 'x'.repeat(10),
      'files/b.JPG': 'x'.repeat(20),
      'files/c.png': 'x'.repeat(30),
      'files/d.txt': 'x'.repeat(40),
      'files/e.mp3': 'x'.repeat(50),
    });
    folder = path.join(tree, 'files');
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    await removeTree(tree);
  });

  const cases = [
    {
      name: 'include tags, entered by Enter, comma and leaving the field, without repeats',
      shot: 'filters-include',
      async fill(page) {
        await page.click('label[for=id-radio-include]');
        await typeTag(page, '#id-include', 'JPG', 'enter');
        await typeTag(page, '#id-include', '.png', 'comma');
        await typeTag(page, '#id-include', 'JPG', 'enter');
        await typeTag(page, '#id-include', 'Mp3', 'blur');
        assert.deepEqual(await tagTexts(page, '#id-include'), ['JPG', '.png', 'Mp3']);
      },
      // Sent as typed; the service lower-cases, and ".png" keeps its dot and matches nothing.
      filters: { min: -1, max: -1, include: ['JPG', '.png', 'Mp3'], exclude: [] },
      totalFiles: '3',
    },
    {
      name: 'exclude tags; the include tags stay in their box but are not sent',
      shot: 'filters-exclude',
      async fill(page) {
        await typeTag(page, '#id-include', 'txt', 'enter');
        await page.click('label[for=id-radio-exclude]');
        assert.ok(!(await page.locator('#id-include .bootstrap-tagsinput').isVisible()));
        assert.ok(await page.locator('#id-exclude .bootstrap-tagsinput').isVisible());
        await typeTag(page, '#id-exclude', 'TXT', 'enter');
        await typeTag(page, '#id-exclude', 'mp3', 'enter');
        await page.click('label[for=id-radio-include]');
        assert.ok(await page.locator('#id-include .bootstrap-tagsinput').isVisible());
        assert.deepEqual(await tagTexts(page, '#id-include'), ['txt']);
        await page.click('label[for=id-radio-exclude]');
        assert.deepEqual(await tagTexts(page, '#id-exclude'), ['TXT', 'mp3']);
        assert.deepEqual(await page.$$eval('input[type=radio]', (r) => r.map((x) => x.checked)), [false, true]);
      },
      filters: { min: -1, max: -1, include: [], exclude: ['TXT', 'mp3'] },
      totalFiles: '3',
    },
    {
      name: 'no extension choice; a minimum of 0 is sent as 0, an empty maximum as -1',
      shot: 'filters-size-zero',
      async fill(page) {
        await page.fill('input[placeholder="Minimum Size"]', '0');
      },
      filters: { min: 0, max: -1, include: [], exclude: [] },
      totalFiles: '5',
    },
    {
      name: 'an empty minimum is sent as -1, a maximum as its number',
      shot: 'filters-size-max',
      async fill(page) {
        await page.fill('input[placeholder="Maximum Size"]', '0.000035');
      },
      filters: { min: -1, max: 0.000035, include: [], exclude: [] },
      totalFiles: '3',
    },
  ];

  for (const c of cases) {
    test(c.name, async () => {
      await resetService();
      const { context, page, log } = await newPage(browser);
      await openPage(page);
      await addFolderByPrompt(page, folder);
      await c.fill(page);
      await screenshot(page, c.shot);

      const sent = page.waitForRequest((r) => r.url() === `${BASE}/search/` && r.method() === 'POST');
      await page.click('#id-start');
      const request = await sent;
      // The JSON text itself, keys in order, as jQuery sends a string body.
      assert.equal(request.postData(), JSON.stringify({ folders: [folder], filters: c.filters }));
      assert.equal(request.headers()['content-type'], 'application/x-www-form-urlencoded; charset=UTF-8');

      await waitForResults(page);
      assert.equal((await page.locator('#id-total-files').innerText()).trim(), c.totalFiles);
      assertCleanLog(log, [{ path: '/selectfolder/', status: 500 }]);
      await context.close();
    });
  }

  test('a refused search shows "failed" and keeps the folders view as it was', async () => {
    await resetService();
    const { context, page, log } = await newPage(browser);
    await openPage(page);
    await addFolderByPrompt(page, folder);
    await page.fill('input[placeholder="Maximum Size"]', '7');
    await page.route('**/search/', (route) => route.fulfill({ status: 400, body: '' }));
    await page.click('#id-start');
    await eventually(() => assert.deepEqual(log.dialogs.at(-1), { type: 'alert', message: 'failed' }));
    assert.equal(await scopeField(page, 'mode'), 0);
    assert.equal(await scopeField(page, 'mmax'), 7);
    assert.equal(await page.locator('.folder-table tr').count(), 1);
    assert.ok(await page.locator('#id-start').isVisible());
    assertCleanLog(log, [{ path: '/selectfolder/', status: 500 }, { path: '/search/', status: 400 }]);
    await context.close();
  });
});
