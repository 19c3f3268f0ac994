// A tab of a non-trusted folder across a restart of the program: the parked port answers the
// recovery page until the document is opened again, which brings the same address back.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Home, launchBrowser } from './harness.mjs';

let home;
let browser;

before(async () => {
  home = new Home();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (home) {
    await home.stop();
    await home.dispose();
  }
});

test('after a restart the tab shows the recovery page, and opening the file again restores the address', async () => {
  await home.start();
  const file = home.put('projects/plan.html', '<!DOCTYPE html><html><body><h1 id="doc">The plan</h1></body></html>');
  const url = await home.open(file);
  const page = await browser.newPage();
  assert.equal((await page.goto(url)).status(), 200);
  assert.equal(await page.textContent('#doc'), 'The plan');

  await home.stop();
  await home.start();

  const parked = await page.reload();
  assert.equal(parked.status(), 404);
  assert.equal(parked.headers()['cache-control'], 'no-store');
  assert.equal(await page.title(), 'Fern Cast');
  assert.equal(await page.textContent('h1'), 'Nothing is open at this address');

  const again = await home.open(file);
  assert.equal(again, url);
  assert.match(home.log(), /Released remembered port \d+ for .*\/projects\n/);
  const served = await page.reload();
  assert.equal(served.status(), 200);
  assert.equal(await page.textContent('#doc'), 'The plan');
});
