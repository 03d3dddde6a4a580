// The stand-ins' state folder: commits that wait for a shared flush.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { stateFile } from '../state-file.mjs';

test('commits written side by side are all flushed, also when the store closes before their flush', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'state-file-'));
  try {
    const lists = { items: [] };
    const store = stateFile(dir, 'probe', { layout: 1, image: () => ({ docs: {}, lists }) });
    store.compact();
    const commits = [];
    for (let i = 0; i < 5; i++) {
      lists.items.push(i);
      commits.push(store.commit({ lists }));
    }
    // The first flush is still running and the other four wait for the next.
    store.close();
    await Promise.all(commits);
    const lines = readFileSync(join(dir, 'probe.journal'), 'utf8').trim().split('\n').slice(1);
    assert.deepEqual(
      lines.map((line) => JSON.parse(line).push.items),
      [[0], [1], [2], [3], [4]],
    );
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
