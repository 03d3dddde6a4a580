// The sign-in provider stand-in over real HTTPS on a free port, spoken to as
// the provider's browser script speaks: form bodies with snake_case keys,
// every write sent as POST with `_method`, and the client kept in the
// `__client` cookie.
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import { parsePublishableKey } from '@clerk/shared/keys';
import { DEMO_USER } from '../demo.mjs';
import { send } from '../http-client.mjs';
import { verifyJwt } from '../jwt.mjs';
import { startProvider } from '../provider.mjs';

let provider;
before(async () => {
  provider = await startProvider({ quiet: true });
});
after(() => provider.close());
beforeEach(() => control('POST', '/__control/reset'));

async function control(method, path, body) {
  const reply = await send(provider.url + path, { method, ca: provider.ca, body: body && JSON.stringify(body) });
  return { status: reply.status, json: reply.body.length ? reply.json() : undefined };
}

// A browser tab: keeps the provider's cookies by name (all are sent to the
// provider host) and forgets those that come back expired.
function tab() {
  const cookies = new Map();
  const raw = [];
  async function call(method, path, params, { origin } = {}) {
    const url = new URL(`/v1${path}`, provider.url);
    url.searchParams.set('_clerk_js_version', '6.40.0');
    if (method !== 'GET' && method !== 'POST') url.searchParams.set('_method', method);
    const headers = { ...(origin ? { origin } : {}) };
    if (cookies.size) headers.cookie = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    let body;
    if (method !== 'GET') {
      headers['content-type'] = 'application/x-www-form-urlencoded';
      body = new URLSearchParams(params ?? {}).toString();
    }
    const reply = await send(url.href, { method: method === 'GET' ? 'GET' : 'POST', headers, body, ca: provider.ca });
    for (const line of reply.setCookies) {
      raw.push(line);
      const [pair] = line.split(';');
      const [name, value] = [pair.slice(0, pair.indexOf('=')), pair.slice(pair.indexOf('=') + 1)];
      if (/max-age=0/i.test(line)) cookies.delete(name);
      else cookies.set(name, value);
    }
    return { status: reply.status, headers: reply.headers, setCookies: reply.setCookies, json: reply.json() };
  }
  return { call, cookies, raw };
}

const ticketFor = async (body = {}) => (await control('POST', '/__control/tickets', body)).json.ticket;
const jwks = async () => (await send(`${provider.url}/v1/jwks`, { ca: provider.ca })).json();
const lastCode = async (to) => (await control('GET', '/__control/emails')).json.filter((e) => e.to === to).at(-1).code;
const errorCode = (reply) => reply.json.errors?.[0]?.code;

describe('the browser script and the keys', () => {
  test('serves the pinned script and its chunks, nothing else', async () => {
    const dist = join(import.meta.dirname, '..', 'node_modules', '@clerk', 'clerk-js', 'dist');
    const script = await send(`${provider.url}/npm/@clerk/clerk-js@6/dist/clerk.browser.js`, { ca: provider.ca });
    assert.equal(script.status, 200);
    assert.match(script.headers['content-type'], /^application\/javascript/);
    assert.equal(script.headers['access-control-allow-origin'], '*');
    assert.deepEqual(script.body, readFileSync(join(dist, 'clerk.browser.js')));
    // The script loads its chunks from beside its own address.
    const chunk = readdirSync(dist).find((name) => /^vendors_clerk\.browser_\w+_[\d.]+\.js$/.test(name));
    assert.equal((await send(`${provider.url}/npm/@clerk/clerk-js@6/dist/${chunk}`, { ca: provider.ca })).status, 200);
    for (const [path, status] of [
      ['/npm/@clerk/clerk-js@6/dist/%2e%2e/package.json', 404],
      ['/npm/@clerk/clerk-js@6/dist/types/index.d.ts', 404],
      ['/npm/@clerk/clerk-js@5/dist/clerk.browser.js', 404],
    ]) {
      assert.equal((await send(provider.url + path, { ca: provider.ca })).status, status, path);
    }
  });

  test("the publishable key names this instance to the provider's own key parser", () => {
    assert.deepEqual(parsePublishableKey(provider.publishableKey), {
      instanceType: 'production',
      frontendApi: `clerk.norvelta.localhost:${provider.port}`,
    });
  });
});

describe('signing in with a ticket', () => {
  test('makes a client and a session whose tokens the JWKS verifies', async () => {
    const t = tab();
    assert.deepEqual((await t.call('GET', '/client')).json, { response: null, client: null });

    const signIn = await t.call('POST', '/client/sign_ins', {
      strategy: 'ticket',
      ticket: await ticketFor(),
      locale: 'en-US',
    });
    assert.equal(signIn.status, 200);
    assert.equal(signIn.json.response.status, 'complete');
    const sessionId = signIn.json.response.created_session_id;
    assert.deepEqual(
      signIn.json.client.sessions.map((s) => [s.id, s.status, s.user.id]),
      [[sessionId, 'active', DEMO_USER.id]],
    );
    // The client cookie is HttpOnly and host-only; the update mark is shared
    // with the other hosts of the product's domain.
    const [clientCookie, uatCookie] = signIn.setCookies;
    assert.match(clientCookie, /^__client=[\w-]{20,}; Path=\/; Expires=[^;]+; HttpOnly; Secure; SameSite=Lax$/);
    assert.doesNotMatch(clientCookie, /Domain/);
    assert.match(
      uatCookie,
      /^__client_uat=[1-9]\d+; Path=\/; Domain=norvelta\.localhost; Expires=[^;]+; Secure; SameSite=Lax$/,
    );

    const token = await t.call('POST', `/client/sessions/${sessionId}/tokens`, { organization_id: '' });
    assert.equal(token.json.object, 'token');
    const claims = verifyJwt(token.json.jwt, await jwks(), { issuer: provider.url });
    assert.equal(claims.sub, DEMO_USER.id);
    assert.equal(claims.sid, sessionId);
    assert.equal(claims.email, DEMO_USER.email);
    assert.equal(claims.exp - claims.iat, 60);

    // The cookie alone brings the session back, without setting it again.
    const again = await t.call('GET', '/client');
    assert.equal(again.json.response.last_active_session_id, sessionId);
    assert.deepEqual(again.setCookies, []);
    assert.equal(tab().cookies.size, 0);
    assert.deepEqual((await tab().call('GET', '/client')).json.response, null);
  });

  test('a ticket works once and only before it expires; a forged one never', async () => {
    const ticket = await ticketFor();
    assert.equal((await tab().call('POST', '/client/sign_ins', { strategy: 'ticket', ticket })).status, 200);
    const expired = await ticketFor({ expiresInSeconds: -1 });
    const [header, body] = ticket.split('.');
    const forged = `${header}.${Buffer.from(JSON.stringify({ ...JSON.parse(Buffer.from(body, 'base64url')), sid: 'sit_other' })).toString('base64url')}.${ticket.split('.')[2]}`;
    for (const bad of [ticket, expired, forged, 'not-a-ticket']) {
      const reply = await tab().call('POST', '/client/sign_ins', { strategy: 'ticket', ticket: bad });
      assert.equal(reply.status, 422);
      assert.equal(errorCode(reply), 'ticket_invalid');
    }
  });

  test('sign-out ends the session; deleting the client expires its cookies', async () => {
    const t = tab();
    const signIn = await t.call('POST', '/client/sign_ins', { strategy: 'ticket', ticket: await ticketFor() });
    const sessionId = signIn.json.response.created_session_id;
    assert.equal(
      (await t.call('POST', `/client/sessions/${sessionId}/touch`, { intent: 'select_session' })).status,
      200,
    );
    // A second sign-in on a signed-in client is refused (single-session instance).
    assert.equal(
      errorCode(await t.call('POST', '/client/sign_ins', { strategy: 'ticket', ticket: await ticketFor() })),
      'session_exists',
    );

    const out = await t.call('DELETE', '/client/sessions');
    assert.deepEqual(out.json.response.sessions, []);
    assert.match(
      out.setCookies.find((c) => c.startsWith('__client_uat=')),
      /^__client_uat=0;/,
    );
    const token = await t.call('POST', `/client/sessions/${sessionId}/tokens`);
    assert.equal(token.status, 401);

    const gone = await t.call('DELETE', '/client');
    assert.equal(gone.status, 200);
    assert.equal(gone.setCookies.length, 2);
    assert.ok(gone.setCookies.every((c) => /; Max-Age=0;/.test(c)));
    assert.equal(t.cookies.size, 0);
  });
});

describe('the e-mail code screen', () => {
  test('a known address signs in with the code it was sent, not another', async () => {
    const t = tab();
    const created = await t.call('POST', '/client/sign_ins', {
      identifier: ` ${DEMO_USER.email.toUpperCase()} `,
      sign_up_if_missing: 'true',
    });
    assert.equal(created.json.response.status, 'needs_first_factor');
    const factor = created.json.response.supported_first_factors[0];
    assert.equal(factor.strategy, 'email_code');
    const id = created.json.response.id;
    await t.call('POST', `/client/sign_ins/${id}/prepare_first_factor`, {
      strategy: 'email_code',
      email_address_id: factor.email_address_id,
    });
    const code = await lastCode(DEMO_USER.email);
    assert.match(code, /^\d{6}$/);

    const wrong = await t.call('POST', `/client/sign_ins/${id}/attempt_first_factor`, {
      strategy: 'email_code',
      code: code === '000000' ? '111111' : '000000',
    });
    assert.equal(wrong.status, 422);
    assert.equal(errorCode(wrong), 'form_code_incorrect');
    assert.equal(wrong.json.meta.client.sign_in.first_factor_verification.attempts, 1);

    const right = await t.call('POST', `/client/sign_ins/${id}/attempt_first_factor`, { strategy: 'email_code', code });
    assert.equal(right.json.response.status, 'complete');
    assert.equal(right.json.client.sessions[0].user.id, DEMO_USER.id);
  });

  test('a new address proves its code, then its sign-in is carried over to a sign-up', async () => {
    const t = tab();
    const email = 'newcomer@example.com';
    const created = await t.call('POST', '/client/sign_ins', { identifier: email, sign_up_if_missing: 'true' });
    const id = created.json.response.id;
    await t.call('POST', `/client/sign_ins/${id}/prepare_first_factor`, {
      strategy: 'email_code',
      email_address_id: created.json.response.supported_first_factors[0].email_address_id,
    });
    const transfer = await t.call('POST', `/client/sign_ins/${id}/attempt_first_factor`, {
      strategy: 'email_code',
      code: await lastCode(email),
    });
    assert.equal(transfer.status, 422);
    assert.equal(errorCode(transfer), 'sign_up_if_missing_transfer');
    assert.equal(transfer.json.meta.client.sign_in.first_factor_verification.status, 'transferable');

    const signUp = await t.call('POST', '/client/sign_ups', { transfer: 'true' });
    assert.equal(signUp.json.response.status, 'complete');
    const session = signUp.json.client.sessions.find((s) => s.id === signUp.json.response.created_session_id);
    assert.equal(session.user.email_addresses[0].email_address, email);
    assert.equal(session.user.id, signUp.json.response.created_user_id);
    // Without a transferable sign-in there is nothing to carry over.
    assert.equal((await tab().call('POST', '/client/sign_ups', { transfer: 'true' })).status, 400);
  });

  test('an unknown address without sign-up, and a code tried too often, are refused', async () => {
    assert.equal(
      errorCode(await tab().call('POST', '/client/sign_ins', { identifier: 'nobody@example.com' })),
      'form_identifier_not_found',
    );
    const t = tab();
    const { id } = (await t.call('POST', '/client/sign_ins', { identifier: DEMO_USER.email })).json.response;
    await t.call('POST', `/client/sign_ins/${id}/prepare_first_factor`, { strategy: 'email_code' });
    const code = await lastCode(DEMO_USER.email);
    const wrong = code === '000000' ? '111111' : '000000';
    for (let i = 0; i < 5; i++)
      await t.call('POST', `/client/sign_ins/${id}/attempt_first_factor`, { strategy: 'email_code', code: wrong });
    assert.equal(
      errorCode(await t.call('POST', `/client/sign_ins/${id}/attempt_first_factor`, { strategy: 'email_code', code })),
      'verification_failed',
    );
  });
});

describe('origins and control', () => {
  test("answers the product's own origins with credentials and refuses others", async () => {
    const own = 'https://app.norvelta.localhost:1234';
    const allowed = await tab().call('GET', '/environment', null, { origin: own });
    assert.equal(allowed.headers['access-control-allow-origin'], own);
    assert.equal(allowed.headers['access-control-allow-credentials'], 'true');
    assert.equal(allowed.json.display_config.instance_environment_type, 'production');
    for (const origin of [
      'https://evil.example',
      'http://app.norvelta.localhost',
      'https://norvelta.localhost.evil.example',
    ]) {
      const refused = await tab().call('GET', '/environment', null, { origin });
      assert.equal(refused.status, 400, origin);
      assert.equal(errorCode(refused), 'origin_invalid');
      assert.equal(refused.headers['access-control-allow-origin'], undefined);
    }
    const preflight = await send(`${provider.url}/v1/client`, {
      method: 'OPTIONS',
      ca: provider.ca,
      headers: {
        origin: own,
        'access-control-request-method': 'POST',
        'access-control-request-headers': 'content-type',
      },
    });
    assert.equal(preflight.status, 204);
    assert.equal(preflight.headers['access-control-allow-headers'], 'content-type');
    // No web page may mint tickets.
    const page = await send(`${provider.url}/__control/tickets`, {
      method: 'POST',
      ca: provider.ca,
      headers: { origin: own },
    });
    assert.equal(page.status, 403);
  });

  test('injected failures answer once with the given status, or break the connection', async () => {
    await control('POST', '/__control/failures', { kind: 'status', path: '/v1/environment', status: 503, times: 1 });
    assert.equal((await tab().call('GET', '/environment')).status, 503);
    assert.equal((await tab().call('GET', '/environment')).status, 200);

    await control('POST', '/__control/failures', { kind: 'disconnect', path: '/v1/client' });
    await assert.rejects(tab().call('GET', '/client'));
    await control('DELETE', '/__control/failures');
    await control('POST', '/__control/failures', { kind: 'cutoff', path: '/v1/environment' });
    await assert.rejects(tab().call('GET', '/environment'));
    assert.equal((await control('POST', '/__control/failures', { kind: 'explode', path: '/' })).status, 400);
  });
});

describe('the state folder', () => {
  let shared;
  let dir;
  const restart = async () => {
    await provider.close();
    provider = await startProvider({ quiet: true, stateDir: dir, log: (line) => lines.push(line) });
  };
  const lines = [];
  before(async () => {
    shared = provider;
    dir = mkdtempSync(join(tmpdir(), 'provider-state-'));
    provider = await startProvider({ quiet: true, stateDir: dir });
  });
  after(async () => {
    await provider.close();
    provider = shared;
    rmSync(dir, { recursive: true, force: true });
  });

  test('a restart keeps clients, sessions, sign-ups and the signing key', async () => {
    // The demo user signs in with a ticket; a newcomer signs up by e-mail code.
    const demo = tab();
    const signIn = await demo.call('POST', '/client/sign_ins', { strategy: 'ticket', ticket: await ticketFor() });
    const sessionId = signIn.json.response.created_session_id;
    const token = signIn.json.client.sessions[0].last_active_token.jwt;
    const newcomer = tab();
    const email = 'kept@example.com';
    const created = await newcomer.call('POST', '/client/sign_ins', { identifier: email, sign_up_if_missing: 'true' });
    const id = created.json.response.id;
    await newcomer.call('POST', `/client/sign_ins/${id}/prepare_first_factor`, { strategy: 'email_code' });
    await newcomer.call('POST', `/client/sign_ins/${id}/attempt_first_factor`, {
      strategy: 'email_code',
      code: await lastCode(email),
    });
    const signUp = await newcomer.call('POST', '/client/sign_ups', { transfer: 'true' });
    assert.equal(signUp.json.response.status, 'complete');
    const used = await ticketFor();
    assert.equal((await tab().call('POST', '/client/sign_ins', { strategy: 'ticket', ticket: used })).status, 200);

    await restart();

    // The stored cookies still name live clients and sessions.
    const client = (await demo.call('GET', '/client')).json.response;
    assert.deepEqual(
      client.sessions.map((s) => [s.id, s.status, s.user.id]),
      [[sessionId, 'active', DEMO_USER.id]],
    );
    const fresh = await demo.call('POST', `/client/sessions/${sessionId}/tokens`, {});
    assert.equal(fresh.status, 200);
    // Tokens from before and after verify against the same published key.
    const keys = await jwks();
    assert.equal(verifyJwt(token, keys).sid, sessionId);
    assert.equal(verifyJwt(fresh.json.jwt, keys).sid, sessionId);
    const kept = (await newcomer.call('GET', '/client')).json.response.sessions[0].user;
    assert.equal(kept.email_addresses[0].email_address, email);
    assert.equal((await control('POST', '/__control/tickets', { email })).json.userId, kept.id);
    assert.ok((await control('GET', '/__control/emails')).json.some((e) => e.to === email));
    // A ticket redeemed before the restart stays redeemed.
    assert.equal(
      errorCode(await tab().call('POST', '/client/sign_ins', { strategy: 'ticket', ticket: used })),
      'ticket_invalid',
    );
  });

  test('a state file that cannot be read is set aside and the demo world starts', async () => {
    const demo = tab();
    await demo.call('POST', '/client/sign_ins', { strategy: 'ticket', ticket: await ticketFor() });
    const before = await jwks();
    for (const text of ['{"layout": 1, "users": [', JSON.stringify({ layout: 0, users: [] })]) {
      await provider.close();
      writeFileSync(join(dir, 'provider.json'), text);
      lines.length = 0;
      provider = await startProvider({ quiet: true, stateDir: dir, log: (line) => lines.push(line) });
      assert.match(
        lines.join('\n'),
        /state file .*provider\.json cannot be read \(.+\); kept as .*provider\.json\.unreadable-/,
      );
      assert.equal(readFileSync(lines[0].match(/kept as (\S+),/)[1], 'utf8'), text);
      assert.deepEqual((await demo.call('GET', '/client')).json, { response: null, client: null });
      assert.equal((await control('POST', '/__control/tickets', {})).json.userId, DEMO_USER.id);
      assert.notDeepEqual(await jwks(), before);
      // What it answers from now on is kept again.
      assert.equal(JSON.parse(readFileSync(join(dir, 'provider.json'), 'utf8')).layout, 1);
    }
    assert.equal(readdirSync(dir).filter((name) => name.startsWith('provider.json.unreadable-')).length, 2);
  });
});
