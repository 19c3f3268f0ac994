// Runs the browser tests with node's test runner, or reports them skipped (exit 77) where they cannot
// run: no chromium, no playwright-core installed, or a chromium that does not start here.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function skip(why) {
  console.log(`SKIPPED: browser tests not run: ${why}`);
  process.exit(77);
}

if (!process.env.FERNCAST_BINARY) {
  console.error('FERNCAST_BINARY is not set');
  process.exit(2);
}
if (!fs.existsSync('/usr/bin/chromium')) skip('/usr/bin/chromium is missing (install the Debian chromium package)');
if (!fs.existsSync(path.join(here, 'node_modules/playwright-core'))) {
  skip('playwright-core is not installed (run npm ci in tests/e2e)');
}
// A real headless start with a throw-away profile, as the tests make.
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'ferncast-e2e-probe-'));
const probe = spawnSync('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
  `--user-data-dir=${profile}`, '--dump-dom', 'about:blank'], { encoding: 'utf8', timeout: 60000 });
fs.rmSync(profile, { recursive: true, force: true });
if (probe.status !== 0 || !probe.stdout.includes('<html')) {
  skip(`chromium does not start here: ${(probe.stderr || probe.error || '').toString().trim().slice(-500)}`);
}

const files = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));
const r = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...files], { stdio: 'inherit' });
process.exit(r.status === null ? 1 : r.status);
