// The stand-ins together, as make run and the test fixture start them: the
// cloud stand-in accepts a session token that the provider stand-in issued
// after a ticket sign-in, verified through the provider's JWKS over HTTPS
// with the development CA. And the interface's build settings name the same
// hosts and ports as config.json.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { DEMO_USER } from '../demo.mjs';
import { config, startStack } from '../devstack.mjs';
import { send } from '../http-client.mjs';
import { sessionToken } from '../session-token.mjs';

let stack;
before(async () => {
  stack = await startStack('test');
});
after(() => stack?.close());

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

test('the interface\'s local settings name the run ports of config.json', () => {
  const env = Object.fromEntries(readFileSync(join(import.meta.dirname, '..', '..', '..', 'web', '.env'), 'utf8')
    .split('\n').filter((l) => /^VITE_\w+=/.test(l)).map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]));
  assert.equal(env.VITE_WEB_SITE_ORIGIN, `http://${config.loopback}:${config.run.site}`);
  assert.equal(new URL(env.VITE_CLERK_FRONTEND_API_URL).hostname, config.providerHost);
});
