// One source for the local profile: web/.env and the native build's values
// both come from config.json, and must not drift from it.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { ENV_FILE, envFileText, localProfile } from '../profile.mjs';

const SCRIPT = join(import.meta.dirname, '..', '..', '..', 'cmake', 'DevstackProfile.cmake');

// What a CMake script prints with message() (CMake writes it to stderr).
function cmake(file) {
  const run = spawnSync('cmake', ['-P', file], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  return run.stderr.trim();
}

test('web/.env is what config.json gives (run `node tools/devstack/profile.mjs --write-env`)', () => {
  assert.equal(readFileSync(ENV_FILE, 'utf8'), envFileText());
});

test('the native build derives the same values, with a Base64 of its own that pads right', () => {
  const printed = cmake(SCRIPT)
    .split('\n')
    .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]);
  assert.deepEqual(Object.fromEntries(printed), localProfile());
  const folder = mkdtempSync(join(tmpdir(), 'norvelta-profile-'));
  try {
    // Ports of 1, 2 and 3 digits end the key's text on each byte of a group.
    for (const port of [1, 22, 333]) {
      const probe = join(folder, `probe${port}.cmake`);
      writeFileSync(
        probe,
        `include("${SCRIPT}")\nnorvelta_base64("clerk.norvelta.localhost:${port}$" out)\nmessage("pk_live_\${out}")\n`,
      );
      const config = {
        loopback: '127.0.0.1',
        providerHost: 'clerk.norvelta.localhost',
        run: { cloud: 1, site: 2, provider: port },
      };
      assert.equal(cmake(probe), localProfile(config).SIGN_IN_PUBLISHABLE_KEY, `port ${port}`);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
