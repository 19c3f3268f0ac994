// A document's other roads from the page: conflicting saves, versions, uploads, and what a script
// fetch of the document gets.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Home, launchBrowser, tokenOf } from './harness.mjs';

let home;
let browser;

const DOC = '<!DOCTYPE html>\n<html><head><title>Notes</title></head><body><p id="text">original</p></body></html>\n';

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

// Saves the page's markup with `text` in #text; `ifMatch` adds the condition. Answers {status, body}.
function saveFrom(page, text, ifMatch) {
  return page.evaluate(async ([text, ifMatch]) => {
    const token = document.documentElement.getAttribute('savetoken');
    document.getElementById('text').textContent = text;
    const headers = { 'Content-Type': 'text/html' };
    if (ifMatch) headers['If-Match'] = ifMatch;
    const res = await fetch('/_/save/' + token, { method: 'POST', headers,
      body: '<!DOCTYPE html>\n' + document.documentElement.outerHTML });
    return { status: res.status, body: await res.json() };
  }, [text, ifMatch]);
}

test('a stale second tab gets the conflict answer when it saves with If-Match', async () => {
  const url = await home.open(home.put('work/conflict.html', DOC));
  const first = await browser.newPage();
  const second = await browser.newPage();
  await first.goto(url);
  await second.goto(url);
  const staleTag = await second.evaluate(async () => {
    const token = document.documentElement.getAttribute('savetoken');
    return (await (await fetch('/_/meta/' + token)).json()).document.etag;
  });

  const saved = await saveFrom(first, 'from the first tab', staleTag);
  assert.equal(saved.status, 200);
  const refused = await saveFrom(second, 'from the stale tab', staleTag);
  assert.equal(refused.status, 412);
  assert.equal(refused.body.code, 'conflict');
  assert.equal(refused.body.etag, saved.body.etag);
  assert.match(home.read('work/conflict.html'), /from the first tab/);
  await first.close();
  await second.close();
});

test('the page lists its versions and restores one', async () => {
  const url = await home.open(home.put('work/versions.html', DOC));
  const page = await browser.newPage();
  await page.goto(url);
  assert.equal((await saveFrom(page, 'edited once')).status, 200);

  const list = await page.evaluate(async () => {
    const token = document.documentElement.getAttribute('savetoken');
    return (await fetch('/_/versions/' + token)).json();
  });
  assert.equal(list.ok, true);
  assert.ok(list.versions.length >= 2, JSON.stringify(list));
  const oldest = list.versions[list.versions.length - 1].name;

  const restored = await page.evaluate(async (name) => {
    const token = document.documentElement.getAttribute('savetoken');
    const res = await fetch('/_/restore/' + token + '/' + encodeURIComponent(name), { method: 'POST' });
    return { status: res.status, body: await res.json() };
  }, oldest);
  assert.equal(restored.status, 200, JSON.stringify(restored.body));
  await page.reload();
  assert.equal(await page.textContent('#text'), 'original');
  await page.close();
});

test('an upload from the page is displayed by an img without a prompt', async () => {
  const url = await home.open(home.put('work/pictures.html', DOC));
  const page = await browser.newPage();
  await page.goto(url);
  const uploaded = await page.evaluate(async () => {
    // A 1x1 PNG.
    const b64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
    const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
    const form = new FormData();
    form.append('file', new Blob([bytes], { type: 'image/png' }), 'dot.png');
    const token = document.documentElement.getAttribute('savetoken');
    const res = await fetch('/_/upload/' + token, { method: 'POST', body: form });
    return { status: res.status, body: await res.json() };
  });
  assert.equal(uploaded.status, 200, JSON.stringify(uploaded.body));
  const src = uploaded.body.uploads[0].url;
  const shown = await page.evaluate((src) => new Promise((resolve) => {
    const img = document.createElement('img');
    img.onload = () => resolve({ ok: true, width: img.naturalWidth });
    img.onerror = () => resolve({ ok: false });
    setTimeout(() => resolve({ ok: false, timedOut: true }), 10000);
    img.src = src;
    document.body.appendChild(img);
  }), src);
  assert.deepEqual(shown, { ok: true, width: 1 });
  await page.close();
});

test('a script fetch of the document gets no token', async () => {
  const url = await home.open(home.put('work/fetched.html', DOC));
  const page = await browser.newPage();
  await page.goto(url);
  assert.ok(await tokenOf(page), 'the navigation carries the token');
  const fetched = await page.evaluate(async () => (await fetch(location.href)).text());
  assert.match(fetched, /<p id="text">original<\/p>/);
  assert.doesNotMatch(fetched, /savetoken|ferncasttoken/);
  await page.close();
});
