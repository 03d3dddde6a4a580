// Smoke tests of the cloud stand-in, one group per route family, over real
// sockets: the stand-in runs in this process on a free port and verifies
// tokens through a JWKS document served over HTTP, as it does against the
// sign-in provider stand-in.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { startCloud } from '../cloud.mjs';
import { DEMO_USER, TEAMMATES } from '../demo.mjs';
import { createSigningKey, jwksDocument, signJwt } from '../jwt.mjs';
import { CATEGORIES } from '../seed.mjs';
import { packageDigest, sortPackageFiles } from '../package.mjs';

const key = createSigningKey();
let jwksServer;
let cloud;

before(async () => {
  jwksServer = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(jwksDocument(key)));
  });
  await new Promise((r) => jwksServer.listen(0, '127.0.0.1', r));
  cloud = await startCloud({ jwksUrl: jwksUrl() });
});
const jwksUrl = () => `http://127.0.0.1:${jwksServer.address().port}/v1/jwks`;
after(async () => {
  await cloud.close();
  jwksServer.close();
});
beforeEach(() => call('POST', '/__control/reset'));

const tokenFor = (sub, opts) => signJwt(key, { sub, sid: 'sess_test' }, opts);
const demo = tokenFor(DEMO_USER.id);
const ava = tokenFor(TEAMMATES[0].id);

async function call(method, path, { body, token, headers = {} } = {}) {
  const res = await fetch(cloud.url + path, {
    method,
    headers: {
      ...(token ? { authorization: `Bearer ${token}` } : {}),
      ...(body !== undefined ? { 'content-type': 'application/json' } : {}),
      ...headers,
    },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, headers: res.headers, text, json: text ? JSON.parse(text) : undefined };
}
const api = (method, path, body, token = demo) => call(method, path, { body, token });

const decoded = (files) => files.map((f) => ({ path: f.path, bytes: Buffer.from(f.dataBase64, 'base64') }));
function uploadBody(name, text = `---\nname: ${name}\ndescription: Test skill.\n---\n\nBody of ${name}.\n`) {
  const files = [
    { path: 'SKILL.md', bytes: Buffer.from(text) },
    { path: 'notes/a.md', bytes: Buffer.from('notes') },
  ];
  return {
    name,
    description: 'Test skill.',
    installTarget: 'agents',
    files: files.map((f) => ({ path: f.path, dataBase64: f.bytes.toString('base64') })),
    sha256: packageDigest(files),
  };
}

// Follows a download record to its delivery link, checking the link has the
// shape the application trusts, and answers the delivered document.
async function deliver(record) {
  const url = new URL(record.url, cloud.url);
  assert.ok(url.pathname.startsWith('/api/v1/delivery/packages/'));
  assert.equal(url.pathname.split('/').pop(), record.sha256);
  assert.ok(url.searchParams.get('token'));
  assert.ok(record.revision >= 1 && record.expiresAt.trim());
  const res = await call('GET', url.pathname + url.search);
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json.sha256, record.sha256);
  assert.equal(packageDigest(decoded(res.json.files)), record.sha256);
  return res.json;
}

describe('sign-in', () => {
  const cases = [
    ['no authorization header', undefined, 'no session token'],
    ['a token that is not a JWT', 'garbage', 'malformed'],
    ['an expired token', tokenFor(DEMO_USER.id, { ttlSeconds: -60 }), 'expired'],
    ['a token signed by another key', signJwt(createSigningKey(), { sub: DEMO_USER.id }), 'unknown'],
  ];
  for (const [name, token, words] of cases) {
    test(`${name} gets 401 with a JSON message`, async () => {
      const res = await call('GET', '/api/v1/me', { token });
      assert.equal(res.status, 401);
      assert.match(res.json.message, new RegExp(words));
    });
  }

  test('health and catalog answer without a token; me answers the profile', async () => {
    assert.deepEqual((await call('GET', '/api/v1/health')).json, { status: 'ok', service: 'norvelta-cloud' });
    assert.equal((await call('GET', '/api/v1/catalog')).status, 200);
    assert.deepEqual((await api('GET', '/api/v1/me')).json, {
      userId: DEMO_USER.id,
      email: DEMO_USER.email,
      displayName: DEMO_USER.displayName,
    });
  });

  test('unknown routes get 404 and wrong methods 405, both with a message', async () => {
    const missing = await api('GET', '/api/v1/nothing');
    assert.equal(missing.status, 404);
    assert.ok(missing.json.message);
    const method = await api('POST', '/api/v1/me', {});
    assert.equal(method.status, 405);
  });
});

describe('market', () => {
  test('pages with the default size cover at least 120 skills in every category', async () => {
    const first = (await api('GET', '/api/v1/market/skills?page=1&pageSize=24')).json;
    assert.equal(first.page, 1);
    assert.equal(first.pageSize, 24);
    assert.ok(first.total >= 120);
    assert.equal(first.totalPages, Math.ceil(first.total / 24));
    const seen = new Set();
    for (let page = 1; page <= first.totalPages; page++) {
      const res = (await api('GET', `/api/v1/market/skills?page=${page}&pageSize=24`)).json;
      for (const s of res.skills) seen.add(s.externalId);
    }
    assert.equal(seen.size, first.total);
    for (const category of CATEGORIES) {
      const res = (
        await api('GET', `/api/v1/market/skills?${new URLSearchParams({ category, page: 1, pageSize: 50 })}`)
      ).json;
      assert.ok(res.total >= 10, category);
      assert.ok(res.skills.every((s) => s.categories.includes(category)));
    }
  });

  test('search text filters on every word; a page past the end is empty', async () => {
    const res = (await api('GET', '/api/v1/market/skills?q=code+review&page=1&pageSize=50')).json;
    assert.ok(res.skills.some((s) => s.slug === 'code-review'));
    assert.ok(res.skills.every((s) => `${s.slug} ${s.displayName} ${s.description}`.toLowerCase().includes('review')));
    const past = (await api('GET', '/api/v1/market/skills?q=code+review&page=99&pageSize=50')).json;
    assert.deepEqual(past.skills, []);
    assert.equal(past.total, res.total);
  });

  test('bad paging parameters get 400', async () => {
    for (const q of ['page=0', 'page=1001', 'pageSize=51', 'page=1.5', 'pageSize=-1']) {
      assert.equal((await api('GET', `/api/v1/market/skills?${q}`)).status, 400, q);
    }
  });

  test("a package document carries the entry's slug and the digest of its files", async () => {
    const entry = (await api('GET', '/api/v1/market/skills?page=3&pageSize=1')).json.skills[0];
    const pkg = (await api('GET', `/api/v1/market/skills/${entry.namespace}/${entry.slug}/package`)).json;
    assert.deepEqual(Object.keys(pkg), ['slug', 'name', 'description', 'version', 'installTarget', 'sha256', 'files']);
    assert.equal(pkg.slug, entry.slug);
    assert.equal(packageDigest(decoded(pkg.files)), pkg.sha256);
    assert.ok(pkg.files.some((f) => f.path === 'SKILL.md'));
    assert.equal((await api('GET', `/api/v1/market/skills/${entry.namespace}/no-such-skill/package`)).status, 404);
  });
});

test('catalog packages match the digests of the list', async () => {
  const list = (await call('GET', '/api/v1/catalog')).json;
  assert.equal(list.total, list.skills.length);
  for (const s of list.skills) {
    const pkg = (await call('GET', `/api/v1/catalog/${s.slug}/package`)).json;
    assert.equal(pkg.sha256, s.sha256);
    assert.equal(packageDigest(decoded(pkg.files)), s.sha256);
  }
});

test('package order compares UTF-16 code units, so astral characters sort below U+E000', () => {
  const paths = sortPackageFiles(['\u{E000}.md', '\u{1F600}.md', 'SKILL.md', 'a.md'].map((path) => ({ path }))).map(
    (f) => f.path,
  );
  assert.deepEqual(paths, ['SKILL.md', 'a.md', '\u{1F600}.md', '\u{E000}.md']);
});

describe('sync', () => {
  test('seeded synced skills download through their delivery links', async () => {
    const list = (await api('GET', '/api/v1/sync/skills')).json;
    assert.equal(list.total, 2);
    for (const s of list.skills) {
      const record = (await api('GET', `/api/v1/sync/skills/${s.skillKey}/download`)).json;
      assert.equal(record.sha256, s.sha256);
      await deliver(record);
    }
  });

  test('delivery links refuse a wrong or missing token', async () => {
    const record = (await api('GET', '/api/v1/sync/skills/meeting-notes/download')).json;
    const url = new URL(record.url, cloud.url);
    assert.equal((await call('GET', `${url.pathname}?token=wrong`)).status, 403);
    assert.equal((await call('GET', url.pathname)).status, 403);
  });

  test('uploads, policy changes and the change feed', async () => {
    const body = uploadBody('my-skill');
    assert.equal((await api('PUT', '/api/v1/sync/skills/my-skill', body)).status, 201);
    assert.equal((await api('PUT', '/api/v1/sync/skills/my-skill', body)).status, 200); // same content: no new revision
    assert.equal((await api('PATCH', '/api/v1/sync/skills/my-skill/policy', { enabled: false })).status, 200);
    const skill = (await api('GET', '/api/v1/sync/skills')).json.skills.find((s) => s.skillKey === 'my-skill');
    assert.deepEqual(
      { revision: skill.revision, syncEnabled: skill.syncEnabled, sha256: skill.sha256 },
      { revision: 1, syncEnabled: false, sha256: body.sha256 },
    );
    const page = (await api('GET', '/api/v1/sync/changes?cursor=2')).json;
    assert.deepEqual(page, {
      changes: [
        { cursor: '3', skillKey: 'my-skill', type: 'UPSERT', revision: 1 },
        { cursor: '4', skillKey: 'my-skill', type: 'POLICY', revision: 1 },
      ],
      nextCursor: '4',
    });
    assert.deepEqual((await api('GET', '/api/v1/sync/changes?cursor=4')).json, { changes: [], nextCursor: '4' });
    await deliver((await api('GET', '/api/v1/sync/skills/my-skill/download')).json);
  });

  test('bad uploads get 400 with a message', async () => {
    const good = uploadBody('bad-one');
    const cases = [
      ['wrong digest', { ...good, sha256: '0'.repeat(64) }],
      ['name differs from the key', { ...good, name: 'other' }],
      ['no SKILL.md', { ...good, files: good.files.slice(1) }],
      ['unsafe path', { ...good, files: [...good.files, { path: '../x', dataBase64: '' }] }],
      ['bad target', { ...good, installTarget: 'cursor' }],
    ];
    for (const [name, body] of cases) {
      const res = await api('PUT', '/api/v1/sync/skills/bad-one', body);
      assert.equal(res.status, 400, name);
      assert.ok(res.json.message, name);
    }
    assert.equal((await api('PUT', '/api/v1/sync/skills/Bad_Key', uploadBody('Bad_Key'))).status, 400);
    assert.equal((await api('PUT', '/api/v1/sync/skills/x', '{')).status, 400);
  });

  test('the change feed pages by cursor', async () => {
    for (let i = 0; i < 55; i++) await api('PUT', `/api/v1/sync/skills/s${i}`, uploadBody(`s${i}`));
    const first = (await api('GET', '/api/v1/sync/changes?cursor=0')).json;
    assert.equal(first.changes.length, 50);
    assert.equal(first.nextCursor, '50');
    const second = (await api('GET', `/api/v1/sync/changes?cursor=${first.nextCursor}`)).json;
    assert.equal(second.changes.length, 7);
    assert.equal(second.nextCursor, '57');
    for (const bad of ['-1', 'x', '18446744073709551616']) {
      assert.equal((await api('GET', `/api/v1/sync/changes?cursor=${bad}`)).status, 400, bad);
    }
  });

  test('devices register and register again', async () => {
    const body = { deviceKey: 'device-0123456789abcdef0123456789abcdef', name: 'laptop', platform: 'macos' };
    assert.equal((await api('POST', '/api/v1/devices', body)).status, 201);
    assert.equal((await api('POST', '/api/v1/devices', body)).status, 200);
    assert.equal((await api('POST', '/api/v1/devices', { ...body, deviceKey: '-bad' })).status, 400);
    assert.equal((await api('POST', '/api/v1/devices', { deviceKey: 'device-1' })).status, 400);
  });
});

describe('teams', () => {
  test('the demo user owns one team and belongs to another', async () => {
    const { teams, total } = (await api('GET', '/api/v1/teams')).json;
    assert.equal(total, 2);
    assert.deepEqual(
      teams.map((t) => [t.name, t.role]),
      [
        ['Platform Team', 'owner'],
        ['Design Guild', 'member'],
      ],
    );
    assert.deepEqual(teams[0]._count, { members: 4, skills: 3 });
  });

  test("create, rename, leave and delete follow the owner's rights", async () => {
    const created = await api('POST', '/api/v1/teams', { name: '  Design review  ' });
    assert.equal(created.status, 201);
    assert.equal(created.json.name, 'Design review');
    assert.equal(created.json.role, 'owner');
    const id = created.json.id;
    assert.equal((await api('PATCH', `/api/v1/teams/${id}`, { name: 'Reviews' })).status, 200);
    assert.equal((await api('PATCH', '/api/v1/teams/team_designguild01', { name: 'Mine' })).status, 403);
    assert.equal((await api('POST', '/api/v1/teams', { name: ' ' })).status, 400);
    assert.equal((await api('DELETE', `/api/v1/teams/${id}/leave`)).status, 409);
    assert.equal((await api('DELETE', '/api/v1/teams/team_designguild01/leave')).status, 204);
    assert.equal((await api('DELETE', `/api/v1/teams/${id}`)).status, 204);
    assert.deepEqual(
      (await api('GET', '/api/v1/teams')).json.teams.map((t) => t.name),
      ['Platform Team'],
    );
    assert.equal((await api('GET', '/api/v1/teams/team_designguild01/members')).status, 404);
  });

  test('invitations are redeemed once; members can be removed and ownership handed over', async () => {
    const invite = await api('POST', '/api/v1/teams/team_platform0001/invites', { email: 'new@example.com' });
    assert.equal(invite.status, 201);
    assert.match(invite.json.code, /^[A-Za-z0-9_-]{43}$/);
    const newcomer = tokenFor('user_newcomer01');
    assert.deepEqual((await api('POST', '/api/v1/team-invites/accept', { code: invite.json.code }, newcomer)).json, {
      teamId: 'team_platform0001',
      joined: true,
    });
    assert.equal((await api('POST', '/api/v1/team-invites/accept', { code: invite.json.code }, newcomer)).status, 404);
    const members = (await api('GET', '/api/v1/teams/team_platform0001/members')).json;
    assert.equal(members.total, 5);
    assert.equal(members.members.find((m) => m.userId === TEAMMATES[2].id).displayName, null);
    assert.equal(
      (await api('DELETE', '/api/v1/teams/team_platform0001/members/user_newcomer01', undefined, ava)).status,
      403,
    );
    assert.equal((await api('DELETE', '/api/v1/teams/team_platform0001/members/user_newcomer01')).status, 204);
    assert.equal(
      (await api('PATCH', '/api/v1/teams/team_platform0001/owner', { userId: TEAMMATES[0].id })).status,
      204,
    );
    const teams = (await api('GET', '/api/v1/teams')).json.teams;
    assert.equal(teams.find((t) => t.id === 'team_platform0001').role, 'member');
  });

  test('team skills publish, download and delete', async () => {
    const list = (await api('GET', '/api/v1/teams/team_platform0001/skills')).json;
    assert.equal(list.total, 3);
    assert.deepEqual(Object.keys(list.skills[0]), [
      'skillKey',
      'name',
      'description',
      'installTarget',
      'sha256',
      'revision',
      'publisher',
      'createdAt',
      'updatedAt',
    ]);
    const published = await api(
      'PUT',
      '/api/v1/teams/team_platform0001/skills/shared-one',
      uploadBody('shared-one'),
      ava,
    );
    assert.equal(published.status, 201);
    assert.equal(published.json.publisher.userId, TEAMMATES[0].id);
    const again = await api(
      'PUT',
      '/api/v1/teams/team_platform0001/skills/shared-one',
      uploadBody('shared-one', 'changed'),
      ava,
    );
    assert.equal(again.json.revision, 2);
    const record = (await api('GET', '/api/v1/teams/team_platform0001/skills/shared-one/download')).json;
    assert.equal(record.name, 'shared-one');
    await deliver(record);
    // Ava owns neither the team nor the demo user's skill.
    assert.equal(
      (await api('DELETE', '/api/v1/teams/team_platform0001/skills/deploy-runbook', undefined, ava)).status,
      403,
    );
    assert.equal((await api('DELETE', '/api/v1/teams/team_platform0001/skills/shared-one')).status, 204);
    assert.equal((await api('GET', '/api/v1/teams/team_platform0001/skills/shared-one/download')).status, 404);
  });
});

describe('control', () => {
  const inject = (rule) => call('POST', '/__control/failures', { body: rule });

  test('an injected status answers once with its body, then the route works again', async () => {
    assert.equal(
      (await inject({ path: '/api/v1/me', kind: 'status', status: 503, body: { message: 'down' }, times: 1 })).status,
      201,
    );
    assert.deepEqual(await api('GET', '/api/v1/me').then((r) => [r.status, r.json]), [503, { message: 'down' }]);
    assert.equal((await api('GET', '/api/v1/me')).status, 200);
  });

  test('a stalled route never answers', async () => {
    await inject({ pathPrefix: '/api/v1/teams', kind: 'stall' });
    await assert.rejects(
      fetch(`${cloud.url}/api/v1/teams`, {
        headers: { authorization: `Bearer ${demo}` },
        signal: AbortSignal.timeout(300),
      }),
      { name: 'TimeoutError' },
    );
  });

  test('a cut-off answer declares its full length and breaks off', async () => {
    await inject({ path: '/api/v1/catalog', kind: 'cutoff' });
    const res = await fetch(`${cloud.url}/api/v1/catalog`);
    assert.equal(res.status, 200);
    assert.ok(Number(res.headers.get('content-length')) > 1000);
    await assert.rejects(res.text());
  });

  test('oversized answers, declared and chunked', async () => {
    await inject({ path: '/api/v1/health', method: 'GET', kind: 'oversize', times: 1 });
    let res = await call('GET', '/api/v1/health');
    assert.equal(res.headers.get('content-length'), '2097153');
    assert.equal(Buffer.byteLength(res.text), 2097153);
    await inject({ path: '/api/v1/health', kind: 'oversize', bytes: 100000, chunked: true, times: 1 });
    res = await call('GET', '/api/v1/health');
    assert.equal(res.headers.get('content-length'), null);
    assert.equal(res.headers.get('transfer-encoding'), 'chunked');
    assert.equal(res.text.length, 100000);
  });

  test('the request log keeps method, path, query, headers and body; reset clears state', async () => {
    await call('PUT', '/api/v1/sync/skills/logged?x=1', {
      token: demo,
      body: { a: 1 },
      headers: { 'x-norvelta-shell-version': '0.2.3' },
    });
    const entry = (await call('GET', '/__control/requests')).json.at(-1);
    assert.deepEqual(
      [entry.method, entry.path, entry.query, entry.body],
      ['PUT', '/api/v1/sync/skills/logged', 'x=1', '{"a":1}'],
    );
    assert.equal(entry.headers['x-norvelta-shell-version'], '0.2.3');
    assert.equal(entry.headers.authorization, `Bearer ${demo}`);
    await api('POST', '/api/v1/teams', { name: 'Temporary' });
    await call('POST', '/__control/reset');
    assert.equal((await api('GET', '/api/v1/teams')).json.total, 2);
    assert.deepEqual(
      (await call('GET', '/__control/requests')).json.map((e) => e.path),
      ['/api/v1/teams'],
    );
  });

  test('bad failure rules get 400; web pages get no control at all', async () => {
    assert.equal((await inject({ path: '/x', kind: 'explode' })).status, 400);
    assert.equal((await inject({ kind: 'stall' })).status, 400);
    assert.equal(
      (await call('GET', '/__control/requests', { headers: { origin: 'https://example.com' } })).status,
      403,
    );
  });
});

describe('the state folder', () => {
  let shared;
  let dir;
  const lines = [];
  const restart = async () => {
    await cloud.close();
    cloud = await startCloud({ jwksUrl: jwksUrl(), stateDir: dir, say: (line) => lines.push(line) });
  };
  before(async () => {
    shared = cloud;
    dir = mkdtempSync(join(tmpdir(), 'cloud-state-'));
    cloud = await startCloud({ jwksUrl: jwksUrl(), stateDir: dir });
  });
  after(async () => {
    await cloud.close();
    cloud = shared;
    rmSync(dir, { recursive: true, force: true });
  });
  const syncedKeys = async () => (await api('GET', '/api/v1/sync/skills')).json.skills.map((s) => s.skillKey).sort();

  test('a restart keeps synced skills, the change cursor, devices, teams, invitations and links', async () => {
    const before = await syncedKeys();
    assert.equal((await api('PUT', '/api/v1/sync/skills/kept-notes', uploadBody('kept-notes'))).status, 201);
    await api('PATCH', '/api/v1/sync/skills/kept-notes/policy', { enabled: false });
    const { nextCursor } = (await api('GET', `/api/v1/sync/changes?cursor=${2 ** 40}`)).json;
    await api('POST', '/api/v1/devices', { deviceKey: 'kept-laptop', name: 'Kept laptop', platform: 'linux' });
    const team = (await api('POST', '/api/v1/teams', { name: 'Kept team' })).json;
    await api('PUT', `/api/v1/teams/${team.id}/skills/kept-team-skill`, uploadBody('kept-team-skill', 'team text'));
    const invite = (await api('POST', `/api/v1/teams/${team.id}/invites`, { email: TEAMMATES[0].email })).json;
    const link = (await api('GET', '/api/v1/sync/skills/kept-notes/download')).json;
    const changes = (await call('GET', '/__control/state')).json.accounts[DEMO_USER.id].cursor;

    await restart();

    assert.deepEqual(await syncedKeys(), [...before, 'kept-notes'].sort());
    const kept = (await api('GET', '/api/v1/sync/skills')).json.skills.find((s) => s.skillKey === 'kept-notes');
    assert.equal(kept.syncEnabled, false);
    // The package is served from the file beside the state, and the link
    // handed out before the restart still works.
    assert.deepEqual(
      decoded((await deliver(link)).files).map((f) => f.path),
      ['SKILL.md', 'notes/a.md'],
    );
    assert.equal(
      (await deliver((await api('GET', `/api/v1/teams/${team.id}/skills/kept-team-skill/download`)).json)).sha256,
      uploadBody('kept-team-skill', 'team text').sha256,
    );
    // The feed goes on from the same cursor.
    await api('PUT', '/api/v1/sync/skills/kept-notes', uploadBody('kept-notes', 'changed'));
    const state = (await call('GET', '/__control/state')).json;
    assert.equal(state.accounts[DEMO_USER.id].cursor, String(Number(changes) + 1));
    assert.deepEqual(
      (await api('GET', `/api/v1/sync/changes?cursor=${changes}`)).json.changes.map((c) => c.skillKey),
      ['kept-notes'],
    );
    assert.ok(nextCursor);
    assert.ok(state.accounts[DEMO_USER.id].devices.some((d) => d.deviceKey === 'kept-laptop'));
    assert.equal((await api('POST', '/api/v1/team-invites/accept', { code: invite.code }, ava)).json.joined, true);
    const members = (await api('GET', `/api/v1/teams/${team.id}/members`)).json.members.map((m) => m.userId);
    assert.deepEqual(members, [DEMO_USER.id, TEAMMATES[0].id]);
    assert.ok(readdirSync(join(dir, 'cloud-packages')).includes(`${kept.sha256}.json`));
  });

  test('a journal line cut short by a kill is dropped, the lines before it are kept', async () => {
    await api('PUT', '/api/v1/sync/skills/torn-notes', uploadBody('torn-notes'));
    await cloud.close();
    writeFileSync(join(dir, 'cloud.journal'), '{"set": {"users": [{"userId": "u', { flag: 'a' });
    lines.length = 0;
    await restart();
    assert.deepEqual(lines, []);
    assert.ok((await syncedKeys()).includes('torn-notes'));
  });

  test('links handed out side by side, and a user a GET first met, survive a restart', async () => {
    await api('PUT', '/api/v1/sync/skills/linked-notes', uploadBody('linked-notes'));
    // The answers share flushes; each still waits for its own line.
    const links = await Promise.all(
      Array.from({ length: 24 }, () => api('GET', '/api/v1/sync/skills/linked-notes/download')),
    );
    const stranger = tokenFor('user_2strangerFirstSeenByGet1');
    assert.equal((await api('GET', '/api/v1/sync/skills', undefined, stranger)).json.total, 0);
    await restart();
    for (const link of links) {
      assert.equal(link.status, 200, JSON.stringify(link.json));
      assert.equal((await deliver(link.json)).sha256, link.json.sha256);
    }
    assert.ok('user_2strangerFirstSeenByGet1' in (await call('GET', '/__control/state')).json.accounts);
  });

  const damages = [
    ['a state file that is not JSON', () => writeFileSync(join(dir, 'cloud.json'), '{"layout": 1, "accounts": [')],
    ['a state file of an older layout', () => writeFileSync(join(dir, 'cloud.json'), JSON.stringify({ users: [] }))],
    [
      'a journal damaged before its last line',
      () => {
        const lines = readFileSync(join(dir, 'cloud.journal'), 'utf8').split('\n');
        lines.splice(1, 0, '{"set": {"users": [');
        writeFileSync(join(dir, 'cloud.journal'), lines.join('\n'));
      },
    ],
    [
      'a kept package that does not match its digest',
      () => {
        const file = join(dir, 'cloud-packages', `${uploadBody('damaged-notes').sha256}.json`);
        writeFileSync(file, JSON.stringify([{ path: 'SKILL.md', dataBase64: 'eA==' }]));
      },
    ],
  ];
  for (const [name, damage] of damages) {
    test(`${name} is set aside and the seeded world starts`, async () => {
      await call('POST', '/__control/reset');
      const seeded = await syncedKeys();
      await api('PUT', '/api/v1/sync/skills/damaged-notes', uploadBody('damaged-notes'));
      await cloud.close();
      const kept = readFileSync(join(dir, 'cloud.journal'), 'utf8');
      damage();
      const stored = readFileSync(join(dir, 'cloud.json'), 'utf8');
      lines.length = 0;
      cloud = await startCloud({ jwksUrl: jwksUrl(), stateDir: dir, say: (line) => lines.push(line) });
      assert.match(
        lines.join('\n'),
        /state file .*cloud\.json cannot be read \(.+\); kept as .*cloud\.json\.unreadable-\S+, starting from the demo world/,
      );
      assert.equal(readFileSync(lines[0].match(/kept as (\S+),/)[1], 'utf8'), stored);
      assert.ok(kept.includes('damaged-notes'));
      assert.deepEqual(await syncedKeys(), seeded);
      // The same upload again is kept whole, whatever was left on disk.
      await api('PUT', '/api/v1/sync/skills/damaged-notes', uploadBody('damaged-notes'));
      await restart();
      assert.deepEqual(await syncedKeys(), [...seeded, 'damaged-notes'].sort());
    });
  }
});
