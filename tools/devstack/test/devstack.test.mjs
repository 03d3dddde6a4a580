// The stand-ins together, as make run and the test fixture start them: the
// cloud stand-in accepts a session token that the provider stand-in issued
// after a ticket sign-in, verified through the provider's JWKS over HTTPS
// with the development CA. And the interface's build settings name the same
// hosts and ports as config.json.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DEMO_USER } from '../demo.mjs';
import { config, startStack } from '../devstack.mjs';
import { send } from '../http-client.mjs';
import { sessionToken } from '../session-token.mjs';
import { defaultStateFolder } from '../state-file.mjs';

let stack;
before(async () => {
  stack = await startStack('test');
});
after(() => stack?.close());

test('the test profile keeps its state in a temporary folder that goes with it', async () => {
  const { stateDir } = stack.info;
  assert.ok(stateDir.startsWith(tmpdir()), stateDir);
  assert.deepEqual(
    readdirSync(stateDir)
      .filter((n) => n.endsWith('.json'))
      .sort(),
    ['cloud.json', 'provider.json'],
  );
  const other = await startStack('test');
  assert.notEqual(other.info.stateDir, stateDir);
  await other.close();
  assert.equal(existsSync(other.info.stateDir), false);
});

test("make run keeps its world in the user's state folder", () => {
  for (const [env, folder] of [
    [{ XDG_STATE_HOME: '/x/state', HOME: '/home/u' }, '/x/state/norvelta-devstack/run'],
    [{ HOME: '/home/u' }, '/home/u/.local/state/norvelta-devstack/run'],
    [{ XDG_STATE_HOME: 'relative', HOME: '/home/u' }, '/home/u/.local/state/norvelta-devstack/run'],
  ])
    assert.equal(defaultStateFolder('run', env), folder, JSON.stringify(env));
});

// The launcher as its own process on a state folder, until it is ready.
async function launch(dir, ...extra) {
  const info = join(dir, 'info.json');
  rmSync(info, { force: true });
  const child = spawn(
    process.execPath,
    [
      join(import.meta.dirname, '..', 'devstack.mjs'),
      '--profile',
      'test',
      '--info',
      info,
      '--state',
      join(dir, 'state'),
      ...extra,
    ],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  child.stdout.on('data', (c) => {
    output += c;
  });
  child.stderr.on('data', (c) => {
    output += c;
  });
  const deadline = Date.now() + 30000;
  while (!existsSync(info)) {
    if (child.exitCode !== null || Date.now() > deadline) throw new Error(`the stand-ins did not start:\n${output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return { child, info: JSON.parse(readFileSync(info, 'utf8')), output: () => output };
}

test('killed and started again, the stand-ins know the session, its token and the upload; --fresh forgets them', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'devstack-state-'));
  const stopped = [];
  try {
    let run = await launch(dir);
    stopped.push(run.child);
    const jwt = await sessionToken(run.info);
    const auth = { authorization: `Bearer ${jwt}`, 'content-type': 'application/json' };
    const created = await send(`${run.info.cloud}/api/v1/teams`, {
      method: 'POST',
      headers: auth,
      body: JSON.stringify({ name: 'Survives a kill' }),
    });
    assert.equal(created.status, 201, created.text());
    run.child.kill('SIGKILL');
    await new Promise((r) => run.child.once('exit', r));

    run = await launch(dir);
    stopped.push(run.child);
    const teams = await send(`${run.info.cloud}/api/v1/teams`, { headers: auth });
    assert.equal(teams.status, 200, teams.text());
    assert.ok(teams.json().teams.some((t) => t.name === 'Survives a kill'));
    run.child.kill('SIGTERM');
    await new Promise((r) => run.child.once('exit', r));

    run = await launch(dir, '--fresh');
    stopped.push(run.child);
    assert.equal((await send(`${run.info.cloud}/api/v1/me`, { headers: auth })).status, 401);
    const fresh = await send(`${run.info.cloud}/api/v1/teams`, {
      headers: { authorization: `Bearer ${await sessionToken(run.info)}` },
    });
    assert.ok(!fresh.json().teams.some((t) => t.name === 'Survives a kill'));
  } finally {
    for (const child of stopped) if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await Promise.all(
      stopped.map((child) =>
        child.exitCode === null && child.signalCode === null ? new Promise((r) => child.once('exit', r)) : null,
      ),
    );
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a session token from the provider opens the cloud stand-in', async () => {
  const { info } = stack;
  assert.ok(info.provider && info.site, 'the provider and the site start with the cloud');
  const jwt = await sessionToken(info);

  const me = await send(`${info.cloud}/api/v1/me`, { headers: { authorization: `Bearer ${jwt}` } });
  assert.equal(me.status, 200, me.text());
  assert.equal(me.json().userId, DEMO_USER.id);
  const forged = `${jwt.slice(0, -4)}AAAA`;
  assert.equal((await send(`${info.cloud}/api/v1/me`, { headers: { authorization: `Bearer ${forged}` } })).status, 401);
});

test("the interface's local settings name the run ports of config.json", () => {
  const env = Object.fromEntries(
    readFileSync(join(import.meta.dirname, '..', '..', '..', 'web', '.env'), 'utf8')
      .split('\n')
      .filter((l) => /^VITE_\w+=/.test(l))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  assert.equal(env.VITE_WEB_SITE_ORIGIN, `http://${config.loopback}:${config.run.site}`);
  assert.equal(new URL(env.VITE_CLERK_FRONTEND_API_URL).hostname, config.providerHost);
});
