// The pieces every browser test uses: a temporary home with a fake xdg-open that records the URLs the
// program opens, the real program started and stopped in it, and Debian's chromium driven through
// playwright-core with a fresh profile.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const CHROMIUM = '/usr/bin/chromium';
export const BINARY = process.env.FERNCAST_BINARY;
const here = path.dirname(fileURLToPath(import.meta.url));
export const ASSETS = path.resolve(here, '../../src/app/assets');

const CHROMIUM_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `fn` until it returns a truthy value; throws with `what` after `timeoutMs`.
export async function eventually(fn, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// A temporary home folder (links resolved) with a bin folder holding the fake xdg-open.
export class Home {
  constructor() {
    this.root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'ferncast-e2e-')));
    this.dir = path.join(this.root, 'home');
    this.bin = path.join(this.root, 'bin');
    this.openedLog = path.join(this.root, 'opened.log');
    fs.mkdirSync(this.dir);
    fs.mkdirSync(this.bin);
    fs.writeFileSync(path.join(this.bin, 'xdg-open'), '#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$FERNCAST_E2E_OPENED"\n',
      { mode: 0o755 });
    this.program = null;
  }

  // Writes a file below the home folder (folders created) and returns its absolute path.
  put(rel, content) {
    const p = path.join(this.dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
    return p;
  }

  read(rel) {
    return fs.readFileSync(path.join(this.dir, rel), 'utf8');
  }

  env() {
    const env = { ...process.env, HOME: this.dir, PATH: `${this.bin}:${process.env.PATH}`,
      FERNCAST_E2E_OPENED: this.openedLog };
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_CONFIG_HOME', 'XDG_DATA_HOME']) delete env[k];
    return env;
  }

  opened() {
    return fs.existsSync(this.openedLog) ? fs.readFileSync(this.openedLog, 'utf8').split('\n').filter(Boolean) : [];
  }

  log() {
    const p = path.join(this.dir, '.config/ferncast/ferncast.log');
    return fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '';
  }

  // Starts the resident program and waits until it is ready.
  async start() {
    const child = spawn(BINARY, ['--no-tray'], { env: this.env(), stdio: ['ignore', 'ignore', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    this.program = { child, exited, stderr: () => err };
    await eventually(() => err.includes('Running without tray, waiting for signal...'), 'the program to start');
  }

  // Opens a file the way a second start does, and returns the URL handed to the browser.
  async open(file) {
    const before = this.opened().length;
    const second = spawn(BINARY, [file], { env: this.env(), stdio: 'ignore' });
    const { code } = await new Promise((resolve) => second.on('exit', (c) => resolve({ code: c })));
    if (code !== 0) throw new Error(`second start exited with ${code}`);
    await eventually(() => this.opened().length > before, `a URL for ${file}`);
    return this.opened()[before];
  }

  async stop() {
    if (!this.program) return;
    const { child, exited } = this.program;
    this.program = null;
    child.kill('SIGTERM');
    const r = await exited;
    if (r.code !== 0) throw new Error(`the program exited with ${r.code} (${r.signal})`);
  }

  async dispose() {
    if (this.program) {
      this.program.child.kill('SIGKILL');
      await this.program.exited;
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// A browser with a fresh profile; close() removes the profile.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ferncast-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
  });
  return {
    context,
    async newPage() {
      return context.newPage();
    },
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The page's save token, as the program put it into the served page.
export function tokenOf(page) {
  return page.evaluate(() => document.documentElement.getAttribute('savetoken'));
}
