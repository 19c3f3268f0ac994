// Shrinks an input on which treedump and the parse5 reference disagree, keeping the disagreement:
// repeatedly drops chunks (halving the chunk size down to one byte), then prints the smallest input
// found and both trees. Usage: node tree-reduce.mjs TREEDUMP INPUT_FILE [OUTPUT_FILE]
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { firstDifference, ours, reference } from './tree-ref.mjs';

const [treedump, input, output] = process.argv.slice(2);
const tmp = mkdtempSync(join(tmpdir(), 'treereduce-'));
const path = join(tmp, 'case.html');

function differs(bytes) {
  writeFileSync(path, bytes);
  const got = ours(treedump, [path]).get('case.html') ?? [];
  return firstDifference(reference('case.html', bytes), got) >= 0;
}

try {
  let best = readFileSync(input);
  if (!differs(best)) {
    console.log('no difference on this input');
    process.exit(1);
  }
  for (let chunk = Math.max(1, best.length >> 1); chunk >= 1; chunk = chunk >> 1) {
    let progress = true;
    while (progress) {
      progress = false;
      for (let at = 0; at < best.length; at += chunk) {
        const candidate = Buffer.concat([best.subarray(0, at), best.subarray(at + chunk)]);
        if (candidate.length < best.length && differs(candidate)) {
          best = candidate;
          progress = true;
          at -= chunk;
        }
      }
    }
  }
  if (output) writeFileSync(output, best);
  console.log('reduced input: ' + JSON.stringify(best.toString('utf8')));
  writeFileSync(path, best);
  console.log('--- parse5\n' + reference('case.html', best).join('\n'));
  console.log('--- ours\n' + (ours(treedump, [path]).get('case.html') ?? []).join('\n'));
} finally {
  rmSync(tmp, { recursive: true, force: true });
}
