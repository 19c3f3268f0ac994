// The welcome example edited and saved in a real browser.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { ASSETS, Home, launchBrowser } from './harness.mjs';

let home;
let browser;

before(async () => {
  home = new Home();
  await home.start();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (home) {
    await home.stop();
    await home.dispose();
  }
});

test('the welcome example saves with the button and with Ctrl+S, and keeps what it saved', async () => {
  const rel = 'ferncast/examples/welcome.ferncast';
  const file = home.put(rel, fs.readFileSync(path.join(ASSETS, 'welcome.html')));
  const url = await home.open(file);
  assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/ferncast\/examples\/welcome\.ferncast$/);

  const page = await browser.newPage();
  const resp = await page.goto(url);
  assert.equal(resp.status(), 200);
  assert.equal(await page.title(), 'Welcome to Fern Cast');
  assert.equal(await page.textContent('#counter'), '0');

  await page.locator('#notes').fill('First edit from the browser.');
  await page.click('#save');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved to disk.');
  assert.equal(await page.textContent('#counter'), '1');
  assert.match(home.read(rel), /First edit from the browser\./);

  await page.locator('#notes').fill('Second edit, saved from the keyboard.');
  await page.evaluate(() => { document.getElementById('status').textContent = ''; });
  await page.keyboard.press('Control+s');
  await page.waitForFunction(() => document.getElementById('status').textContent === 'Saved to disk.');

  await page.reload();
  assert.equal(await page.textContent('#notes'), 'Second edit, saved from the keyboard.');
  assert.equal(await page.textContent('#counter'), '2');
  assert.notEqual(await page.textContent('#last-saved'), 'never');

  // The tokens live only in the served page, never in the file.
  const onDisk = home.read(rel);
  assert.match(onDisk, /Second edit, saved from the keyboard\./);
  const rootTag = onDisk.match(/<html[^>]*>/)[0];
  assert.doesNotMatch(rootTag, /savetoken|ferncasttoken/);
  await page.close();
});

test('a page without a token says it must be opened through the program', async () => {
  // The same markup loaded from a file URL has no token to save with.
  const page = await browser.newPage();
  await page.goto('file://' + path.join(ASSETS, 'welcome.html'));
  await page.click('#save');
  const status = await page.textContent('#status');
  assert.match(status, /Open the file with Fern Cast/);
  await page.close();
});
