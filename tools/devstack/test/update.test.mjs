// The update stand-in on free ports: its signatures are the ones the
// committed policy vectors hold (so the product's verification accepts
// them), each host name is a space of its own, and the control routes stay
// out of reach of web pages.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { send } from '../http-client.mjs';
import { canonicalJson, signPolicy, startUpdate, TEST_KEY_FILE } from '../update.mjs';

let update;
before(async () => {
  update = await startUpdate({ quiet: true });
});
after(() => update?.close());

const control = async (method, path, body, headers = {}) => {
  const reply = await send(`${update.controlUrl}${path}`, { method, headers, body: body && JSON.stringify(body) });
  return { status: reply.status, json: reply.json() };
};
const get = (space, path) => send(`${update.origin(space)}${path}`, { ca: update.ca });

test('canonical form and signature match the committed policy vectors', () => {
  const vectors = JSON.parse(readFileSync(TEST_KEY_FILE, 'utf8'));
  for (const c of vectors.cases.filter((v) => v.canonical && v.signature)) {
    const payload = JSON.parse(c.canonical);
    assert.equal(canonicalJson(payload), c.canonical, c.name);
    assert.equal(signPolicy(payload).signature, c.signature, c.name);
  }
});

test('spaces keep their own policy, files and log', async () => {
  await control('POST', '/__control/reset?space=one');
  await control('POST', '/__control/reset?space=two');
  const published = await control('POST', '/__control/web-bundles?space=one', {
    sequence: 4,
    files: [{ name: 'index.html', text: '<p>4</p>' }],
  });
  assert.equal(published.status, 201);
  assert.match(published.json.releaseId, /^web-4-[0-9a-f]{7}$/);
  assert.equal(new URL(published.json.url).hostname, 'one.norvelta.localhost');

  const one = (await get('one', '/v2/channels/stable/policy.json')).json();
  const two = (await get('two', '/v2/channels/stable/policy.json')).json();
  assert.equal(one.payload.web.releaseId, published.json.releaseId);
  assert.equal(two.payload.web.latestSequence, 1);
  assert.equal((await get('two', published.json.path)).status, 404);
  const archive = await get('one', published.json.path);
  assert.equal(archive.body.length, published.json.compressedSize);
  assert.equal(archive.body.readUInt32LE(0), 0x04034b50);

  const log = (await control('GET', '/__control/requests?space=two')).json;
  assert.deepEqual(
    log.map((r) => r.path),
    ['/v2/channels/stable/policy.json', published.json.path],
  );
});

test('a tampered signature keeps its form; overrides drop with DELETE', async () => {
  await control('POST', '/__control/reset?space=tamper');
  const good = (await control('GET', '/__control/policies/stable?space=tamper')).json.document;
  const bad = (await control('POST', '/__control/policies/stable?space=tamper', { tamperSignature: true })).json
    .document;
  assert.equal(bad.signature.length, 88);
  assert.notEqual(bad.signature, signPolicy(bad.payload).signature);
  assert.equal(good.signature, signPolicy(good.payload).signature);
  const cleared = (await control('DELETE', '/__control/policies/stable?space=tamper')).json.document;
  assert.equal(cleared.signature, signPolicy(cleared.payload).signature);
});

test('control routes refuse web pages and bad requests', async () => {
  assert.equal((await control('POST', '/__control/reset', {}, { origin: 'https://evil.example' })).status, 403);
  assert.equal((await control('POST', '/__control/faults', { kind: 'explode', path: '/' })).status, 400);
  assert.equal((await control('POST', '/__control/policies/stable', { surprise: 1 })).status, 400);
  assert.equal((await control('POST', '/__control/reset?space=Not_A_Host')).status, 400);
  const reply = await send(`https://127.0.0.1:${update.port}/v2/channels/stable/policy.json`, {
    ca: update.ca,
    headers: { host: `evil.example:${update.port}` },
  }).catch((e) => e);
  // Either the certificate does not name the address or the host is refused.
  assert.ok(reply instanceof Error || reply.status === 421);
});
