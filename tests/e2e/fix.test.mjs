// The Fix flow: the dialog's box rules, the confirmation lists, DELETE, the deleted
// paths in the results, the last copy of a group, and a group changed on disk.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import {
  BASE, addFolderByPrompt, assertCleanLog, eventually, launchBrowser, makeTree, newPage, openPage, removeTree,
  resetService, screenshot, startService, waitForResults,
} from './helpers.mjs';

// The boxes of the Fix dialog: [ticked, locked] per path, in order.
async function boxes(page) {
  return page.$$eval('#fix .fix-list input[type=checkbox]', (list) => list.map((b) => [b.checked, b.disabled]));
}

async function deleteEnabled(page) {
  return page.locator('#id-fix-now').isEnabled();
}

async function clickBox(page, n, options = {}) {
  await page.click(`#fix label[for=checkbox${n}]`, options);
}

// A test that failed half-way leaves no dialog in the way of the next one.
async function closeDialogs(page) {
  await page.evaluate(() => window.$('.modal').modal('hide'));
  await eventually(async () => assert.equal(await page.locator('.modal-backdrop').count(), 0));
  await page.mouse.move(1, 1);
}

async function openFix(page, group) {
  const g = page.locator('.duplicate-group').nth(group);
  await g.hover();
  const fix = g.locator('.group-fix');
  await fix.waitFor({ state: 'visible' });
  assert.ok(await fix.isEnabled(), 'the Fix button is enabled');
  await fix.click();
  await page.locator('#fix').waitFor({ state: 'visible' });
  await page.waitForFunction(() => document.querySelector('#fix').classList.contains('in'));
}

async function fixButtonOnHover(page, group) {
  const g = page.locator('.duplicate-group').nth(group);
  await g.hover();
  const fix = g.locator('.group-fix');
  await fix.waitFor({ state: 'visible' });
  return { enabled: await fix.isEnabled() };
}

// "Delete" in the Fix dialog, then the lists of the confirmation dialog.
async function confirmLists(page) {
  await page.click('#id-fix-now');
  await page.locator('#clean').waitFor({ state: 'visible' });
  await page.locator('#fix').waitFor({ state: 'hidden' });
  return {
    clean: await page.locator('#clean .clean-file').allInnerTexts(),
    kept: await page.locator('#clean .kept-file').allInnerTexts(),
  };
}

async function pressDelete(page) {
  const request = page.waitForRequest((r) => r.url() === `${BASE}/fix/`);
  await page.click('#clean button.btn-danger');
  await page.locator('#clean').waitFor({ state: 'hidden' });
  await eventually(async () => assert.equal(await page.locator('.modal-backdrop').count(), 0));
  return request;
}

async function groupLines(page, group) {
  return page.locator('.duplicate-group').nth(group).locator('.group-path').evaluateAll((lines) => lines.map((l) => {
    const pathSpan = l.querySelector('span');
    const mark = l.querySelector('.deleted-mark');
    return {
      text: pathSpan.textContent,
      struck: getComputedStyle(pathSpan).textDecorationLine === 'line-through',
      deleted: mark.offsetParent !== null && mark.textContent === 'deleted',
    };
  }));
}

describe('fix', () => {
  let service;
  let browser;
  let root;
  let page;
  let context;
  let log;
  const file = (...p) => path.join(root, 'fix', ...p);

  before(async () => {
    service = await startService();
    browser = await launchBrowser();
    root = await makeTree({
      'fix/g3/a.dat': 'A'.repeat(3000), 'fix/g3/b.dat': 'A'.repeat(3000), 'fix/g3/c.dat': 'A'.repeat(3000),
      'fix/g2/x.dat': 'B'.repeat(2000), 'fix/g2/y.dat': 'B'.repeat(2000),
      'fix/g1/p.dat': 'C'.repeat(1000), 'fix/g1/q.dat': 'C'.repeat(1000),
    });
    await resetService();
    ({ context, page, log } = await newPage(browser));
    await openPage(page);
    await addFolderByPrompt(page, path.join(root, 'fix'));
    await page.click('#id-start');
    await waitForResults(page);
    await eventually(async () => assert.equal(await page.locator('.duplicate-group').count(), 3));
  });

  after(async () => {
    await context?.close();
    await browser?.close();
    await service?.stop();
    await removeTree(root);
  });

  test('the dialog keeps the first path, and the boxes always leave one path unticked', async () => {
    await page.mouse.move(1, 1);
    await eventually(async () => assert.ok(!(await page.locator('.duplicate-group').first().locator('.group-fix').isVisible()),
      'Fix shows on hover only'));
    await openFix(page, 0);
    assert.equal((await page.locator('#fix .alert').innerText()).trim(),
      'The following files has same content. Select the files which you want to delete. Atleast one file needs to be kept.');
    assert.deepEqual(await page.locator('#fix .fix-list label').allInnerTexts(), ['a.dat', 'b.dat', 'c.dat'].map((f) => file('g3', f)));
    assert.deepEqual(await boxes(page), [[false, true], [true, false], [true, false]]);
    assert.ok(await deleteEnabled(page));
    await screenshot(page, 'fix-dialog-opened');

    // Unticking one of the two unlocks all; unticking both leaves nothing to delete.
    await clickBox(page, 3);
    assert.deepEqual(await boxes(page), [[false, false], [true, false], [false, false]]);
    assert.ok(await deleteEnabled(page));
    await clickBox(page, 2);
    assert.deepEqual(await boxes(page), [[false, false], [false, false], [false, false]]);
    assert.ok(!(await deleteEnabled(page)));
    // Ticking any two locks the third.
    await clickBox(page, 1);
    assert.ok(await deleteEnabled(page));
    await clickBox(page, 2);
    assert.deepEqual(await boxes(page), [[true, false], [true, false], [false, true]]);
    await screenshot(page, 'fix-dialog-locked');
    await clickBox(page, 2);
    assert.deepEqual(await boxes(page), [[true, false], [false, false], [false, false]]);

    // Delete the first path only.
    assert.deepEqual(await confirmLists(page), { clean: [file('g3', 'a.dat')], kept: [file('g3', 'b.dat'), file('g3', 'c.dat')] });
    const confirmText = await page.locator('#clean .modal-body').innerText();
    assert.match(confirmText, /Following files are permanently deleted\. There is no undo to this action\./);
    assert.match(confirmText, /Following files are kept\./);
    assert.equal(await page.locator('#clean .clean-file').first().evaluate((el) => getComputedStyle(el).color), 'rgb(153, 0, 0)');
    assert.equal(await page.locator('#clean .kept-file').first().evaluate((el) => getComputedStyle(el).color), 'rgb(0, 153, 34)');
    await screenshot(page, 'fix-confirm');
    const request = await pressDelete(page);
    assert.deepEqual(JSON.parse(request.postData()), { delete: [file('g3', 'a.dat')], keep: [file('g3', 'b.dat'), file('g3', 'c.dat')] });
    assert.match(request.headers()['content-type'], /^application\/json/);

    await eventually(async () => assert.deepEqual(await groupLines(page, 0), [
      { text: file('g3', 'a.dat'), struck: true, deleted: true },
      { text: file('g3', 'b.dat'), struck: false, deleted: false },
      { text: file('g3', 'c.dat'), struck: false, deleted: false },
    ]));
    assert.ok(!fs.existsSync(file('g3', 'a.dat')));
    assert.ok(fs.existsSync(file('g3', 'b.dat')) && fs.existsSync(file('g3', 'c.dat')));
    await screenshot(page, 'fix-first-deleted');
  });

  test('with the first path deleted, the dialog keeps the next one, and the group ends with one copy', async () => {
    await closeDialogs(page);
    // Two of three paths left: "Fix" is still enabled.
    assert.deepEqual(await fixButtonOnHover(page, 0), { enabled: true });
    await openFix(page, 0);
    // The deleted path's box cannot be changed; the first live path is kept and locked.
    assert.deepEqual(await boxes(page), [[true, true], [false, true], [true, false]]);
    const struck = await page.locator('#fix .fix-list label span.path-deleted').allInnerTexts();
    assert.deepEqual(struck, [file('g3', 'a.dat')]);
    await clickBox(page, 1, { force: true });
    assert.deepEqual(await boxes(page), [[true, true], [false, true], [true, false]]);
    await screenshot(page, 'fix-dialog-after-delete');

    assert.deepEqual(await confirmLists(page), { clean: [file('g3', 'c.dat')], kept: [file('g3', 'b.dat')] });
    await pressDelete(page);
    await eventually(async () => assert.deepEqual((await groupLines(page, 0)).map((l) => l.deleted), [true, false, true]));
    assert.ok(fs.existsSync(file('g3', 'b.dat')));
    assert.ok(!fs.existsSync(file('g3', 'c.dat')));

    // One copy left: "Fix" shows disabled.
    assert.deepEqual(await fixButtonOnHover(page, 0), { enabled: false });
    await screenshot(page, 'fix-group-done');
  });

  test('a pair keeps its first copy by default and then cannot be fixed again', async () => {
    await closeDialogs(page);
    await openFix(page, 1);
    assert.deepEqual(await boxes(page), [[false, true], [true, false]]);
    assert.deepEqual(await confirmLists(page), { clean: [file('g2', 'y.dat')], kept: [file('g2', 'x.dat')] });
    await pressDelete(page);
    await eventually(async () => assert.deepEqual((await groupLines(page, 1)).map((l) => l.deleted), [false, true]));
    assert.deepEqual(await fixButtonOnHover(page, 1), { enabled: false });
    assert.ok(fs.existsSync(file('g2', 'x.dat')) && !fs.existsSync(file('g2', 'y.dat')));
  });

  test('a group changed on disk is refused with an alert and nothing is deleted', async () => {
    await closeDialogs(page);
    await openFix(page, 2);
    assert.deepEqual(await confirmLists(page), { clean: [file('g1', 'q.dat')], kept: [file('g1', 'p.dat')] });
    await fsp.appendFile(file('g1', 'p.dat'), 'changed');
    const dialogsBefore = log.dialogs.length;
    await pressDelete(page);
    await eventually(() => assert.deepEqual(log.dialogs.slice(dialogsBefore),
      [{ type: 'alert', message: 'Files are changed in this group. Can not be deleted.' }]));
    assert.ok(fs.existsSync(file('g1', 'p.dat')) && fs.existsSync(file('g1', 'q.dat')));
    assert.deepEqual((await groupLines(page, 2)).map((l) => l.deleted), [false, false]);
    // The confirmation lists were emptied; the earlier deletions still show.
    assert.equal(await page.locator('#clean .clean-file').count(), 0);
    assert.equal(await page.locator('#clean .kept-file').count(), 0);
    assert.deepEqual((await groupLines(page, 0)).map((l) => l.deleted), [true, false, true]);
    await screenshot(page, 'fix-refused');
    assertCleanLog(log, [{ path: '/selectfolder/', status: 500 }, { path: '/fix/', status: 409 }]);
  });
});
