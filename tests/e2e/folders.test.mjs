// The folders view: loading, adding folders through the plain-browser stand-in of the
// desktop shell, the overlap refusal, removal and renumbering, and the page under a
// real shell's module loader.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  addFolderByPrompt, assertCleanLog, eventually, folderRows, launchBrowser, makeTree, newPage, openPage,
  removeTree, scopeField, screenshot, startService,
} from './helpers.mjs';

describe('folders view', () => {
  let service;
  let browser;
  let tree;

  before(async () => {
    service = await startService({ picker: true });
    browser = await launchBrowser();
    tree = await makeTree({ 'alpha/a.txt': 'a', 'beta/b.txt': 'b', 'gamma/c.txt': 'c', 'alpha/inner/d.txt': 'd' });
  });

  after(async () => {
    await browser?.close();
    await service?.stop();
    await removeTree(tree);
  });

  test('the page loads with Flat UI, an empty folder table and "Start" not clickable', async () => {
    const { context, page, log } = await newPage(browser);
    const fontAnswers = [];
    page.on('response', (res) => {
      if (/\/fonts\/lato\//.test(res.url())) fontAnswers.push(res.status());
    });
    await openPage(page);
    await page.evaluate(() => document.fonts.ready);

    assert.equal(await page.locator('.folder-table tr').count(), 0);
    const start = page.locator('#id-start');
    assert.ok(await start.isVisible());
    assert.match(await start.getAttribute('class'), /\bdisabled\b/);
    assert.equal(await start.evaluate((el) => getComputedStyle(el).pointerEvents), 'none');
    // Neither extension choice is made; the include tags show, the exclude tags do not.
    assert.deepEqual(await page.$$eval('input[type=radio]', (r) => r.map((x) => x.checked)), [false, false]);
    assert.ok(await page.locator('#id-include .bootstrap-tagsinput').isVisible());
    assert.ok(!(await page.locator('#id-exclude .bootstrap-tagsinput').isVisible()));
    assert.equal(await page.locator('#id-include input[type=text]').getAttribute('placeholder'), 'Enter file extension');

    // The UI kit's styles and fonts come from the store.
    assert.match(await page.evaluate(() => getComputedStyle(document.body).fontFamily), /Lato/);
    assert.ok(await page.evaluate(() => document.fonts.check('14px Lato')), 'Lato is loaded');
    assert.ok(fontAnswers.length > 0 && fontAnswers.every((s) => s === 200), `font answers ${fontAnswers}`);
    assert.equal(await page.locator('#id-submit').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(26, 188, 156)');
    // Badges keep their own radius; everything else is squared off.
    assert.equal(await start.evaluate((el) => getComputedStyle(el).borderTopLeftRadius), '1px');
    assert.notEqual(await page.locator('.badge').first().evaluate((el) => getComputedStyle(el).borderTopLeftRadius), '1px');

    // Nothing polls while no search has run.
    let polls = 0;
    page.on('request', (req) => { if (req.url().endsWith('/status/')) polls++; });
    await page.waitForTimeout(1200);
    assert.equal(polls, 0);

    await screenshot(page, 'folders-initial');
    assertCleanLog(log);
    await context.close();
  });

  test('folders are added through the picker or the prompt, refused on overlap, removed and renumbered', async () => {
    const { context, page, log } = await newPage(browser);
    await openPage(page);
    const [alpha, beta, gamma] = ['alpha', 'beta', 'gamma'].map((d) => path.join(tree, d));

    // The service has no usable picker: the page asks the user.
    await service.setPickerAnswer(null);
    await addFolderByPrompt(page, alpha);
    assert.deepEqual(await folderRows(page), [['1', alpha]]);
    assert.doesNotMatch(await page.getAttribute('#id-start', 'class'), /\bdisabled\b/);

    // An answer shorter than 3 characters is no folder either.
    await service.setPickerAnswer('/x');
    await addFolderByPrompt(page, `  ${beta} `);
    assert.deepEqual(await folderRows(page), [['1', alpha], ['2', beta]]);
    assert.equal(log.dialogs.filter((d) => d.type === 'prompt').length, 2);

    // A working picker is used without asking; the candidate goes first in the check.
    await service.setPickerAnswer(gamma);
    const verify = page.waitForRequest((r) => r.url().endsWith('/path/verify/'));
    await page.click('#id-submit');
    const request = await verify;
    assert.deepEqual(JSON.parse(request.postData()), [gamma, alpha, beta]);
    assert.match(request.headers()['content-type'], /^application\/json/);
    await eventually(async () => assert.deepEqual(await folderRows(page), [['1', alpha], ['2', beta], ['3', gamma]]));
    assert.equal(log.dialogs.filter((d) => d.type === 'prompt').length, 2);
    await screenshot(page, 'folders-three-added');

    // A folder inside one on the list is refused with the conflict alert.
    await service.setPickerAnswer(null);
    const inner = path.join(alpha, 'inner');
    page.promptAnswers.push(inner);
    await page.click('#id-submit');
    await eventually(() => assert.deepEqual(log.dialogs.at(-1),
      { type: 'alert', message: `${inner} can not be added. Conflict between folders.` }));
    assert.equal((await folderRows(page)).length, 3);

    // Cancelling the prompt changes nothing and says nothing.
    const dialogsBefore = log.dialogs.length;
    page.promptAnswers.push(null);
    await page.click('#id-submit');
    await eventually(() => assert.equal(log.dialogs.length, dialogsBefore + 1));
    await page.waitForTimeout(300);
    assert.equal(log.dialogs.length, dialogsBefore + 1);
    assert.equal((await folderRows(page)).length, 3);

    // A refusal other than 409 adds nothing and raises no alert.
    await page.route('**/path/verify/', (route) => route.fulfill({ status: 500, body: '' }), { times: 1 });
    page.promptAnswers.push(path.join(tree, 'delta'));
    await page.click('#id-submit');
    await eventually(() => assert.equal(log.dialogs.length, dialogsBefore + 2));
    await page.waitForTimeout(300);
    assert.equal(log.dialogs.length, dialogsBefore + 2);
    assert.equal((await folderRows(page)).length, 3);

    // Removing the second folder renumbers the rest; removing all disables "Start".
    await page.locator('.folder-table tr').nth(1).locator('button[title=remove]').click();
    assert.deepEqual(await folderRows(page), [['1', alpha], ['2', gamma]]);
    await page.locator('.folder-table tr').nth(0).locator('button[title=remove]').click();
    assert.deepEqual(await folderRows(page), [['1', gamma]]);
    assert.doesNotMatch(await page.getAttribute('#id-start', 'class'), /\bdisabled\b/);
    await page.locator('.folder-table tr').nth(0).locator('button[title=remove]').click();
    assert.deepEqual(await folderRows(page), []);
    assert.match(await page.getAttribute('#id-start', 'class'), /\bdisabled\b/);
    assert.equal(await scopeField(page, 'mode'), 0);
    await screenshot(page, 'folders-emptied');

    assertCleanLog(log, [{ path: '/path/verify/', status: 409 }, { path: '/path/verify/', status: 500 },
      { path: '/selectfolder/', status: 500 }]);
    await context.close();
  });

  test('the About dialog opens its addresses in a new tab', async () => {
    const { context, page, log } = await newPage(browser);
    await context.route('https://quorrin.example/**', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<p>ok</p>' }));
    await openPage(page);
    await page.click('a[data-target="#about"]');
    await page.locator('#about').waitFor({ state: 'visible' });
    const about = await page.locator('#about .modal-content').innerText();
    for (const text of ['About Quorrin', 'Quorrin 1.0.1 beta', 'License : https://quorrin.example/license',
      'Website : https://quorrin.example/', 'Credit:User interface is developed using designmodo Flat-UI',
      'https://designmodo.com/flat-free/']) {
      assert.ok(about.includes(text), `About dialog shows ${text}`);
    }
    await screenshot(page, 'about-dialog');

    for (const [link, address] of [['https://quorrin.example/license', 'https://quorrin.example/license'],
      ['https://quorrin.example/', 'https://quorrin.example/']]) {
      const opened = context.waitForEvent('page');
      await page.locator('#about a', { hasText: new RegExp(`^${link.replace(/[./]/g, '\\$&')}$`) }).click();
      const tab = await opened;
      await tab.waitForLoadState();
      assert.equal(tab.url(), address);
      await tab.close();
    }
    assert.equal(page.url(), `http://127.0.0.1:38889/index1.html`);
    await page.click('#about .modal-footer button');
    await page.locator('#about').waitFor({ state: 'hidden' });
    assertCleanLog(log);
    await context.close();
  });

  // A stand-in for the desktop shell's loader, installed before the page's scripts run.
  function shellScript(kind) {
    return `(() => {
      window.__opened = [];
      window.module = { exports: {} };
      window.exports = window.module.exports;
      const shell = { openExternal: (url) => window.__opened.push(url) };
      const electron = {
        chooses: { shell, remote: { getCurrentWindow: () => ({ win: 1 }), dialog: {
          showOpenDialog: (win, options, callback) => {
            window.__dialogOptions = { win, options };
            setTimeout(() => callback([window.__choice]), 0);
          } } } },
        cancels: { shell, remote: { getCurrentWindow: () => ({}), dialog: { showOpenDialog: (w, o, callback) => callback() } } },
        broken: { shell },
      }[${JSON.stringify(kind)}];
      window.require = (name) => { if (name !== 'electron') throw new Error('no module ' + name); return electron; };
    })();`;
  }

  test('under the desktop shell the page uses its chooser and hides its loader', async () => {
    const { context, page, log } = await newPage(browser, { initScript: shellScript('chooses') });
    await openPage(page);
    const globals = await page.evaluate(() => ({
      nodeRequire: typeof window.nodeRequire,
      require: typeof window.require,
      exports: typeof window.exports,
      module: typeof window.module,
      jquery: typeof window.$ === 'function' && window.$ === window.jQuery && typeof window.$.fn.tagsinput,
    }));
    assert.deepEqual(globals, { nodeRequire: 'function', require: 'undefined', exports: 'undefined', module: 'undefined', jquery: 'function' });

    const alpha = path.join(tree, 'alpha');
    await page.evaluate((p) => { window.__choice = p; }, alpha);
    await page.click('#id-submit');
    await eventually(async () => assert.deepEqual(await folderRows(page), [['1', alpha]]));
    assert.deepEqual(await page.evaluate(() => window.__dialogOptions), { win: { win: 1 }, options: { properties: ['openDirectory'] } });

    await page.click('a[data-target="#about"]');
    await page.locator('#about').waitFor({ state: 'visible' });
    await page.locator('#about a', { hasText: /license$/ }).click();
    assert.deepEqual(await page.evaluate(() => window.__opened), ['https://quorrin.example/license']);
    assert.equal(context.pages().length, 1);
    assert.equal(log.dialogs.length, 0);
    assertCleanLog(log);
    await context.close();
  });

  test('a cancelled shell chooser changes nothing; a broken shell gets the restart alert', async () => {
    for (const [kind, dialogs] of [['cancels', []],
      ['broken', [{ type: 'alert', message: 'Oops!!. Some thing went wrong please restart the application.' }]]]) {
      const { context, page, log } = await newPage(browser, { initScript: shellScript(kind) });
      await openPage(page);
      await page.click('#id-submit');
      await page.waitForTimeout(300);
      assert.deepEqual(log.dialogs, dialogs, kind);
      assert.deepEqual(await folderRows(page), [], kind);
      assert.match(await page.getAttribute('#id-start', 'class'), /\bdisabled\b/, kind);
      assertCleanLog(log);
      await context.close();
    }
  });
});
