// The web site stand-in and the fake default browser, over real sockets:
// the fake browser (the real `xdg-open` script) walks from a loopback start
// address (or from the application's private start page, a file that sends
// it on) through the site's page to the callback, carrying the state cookie
// as a browser would. A small loopback service here plays the application's
// /start and /callback.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, beforeEach, describe, test } from 'node:test';
import { DEMO_USER } from '../demo.mjs';
import { send } from '../http-client.mjs';
import { startProvider } from '../provider.mjs';
import { startSite } from '../site.mjs';

const XDG_OPEN = join(import.meta.dirname, '..', 'fake-browser', 'xdg-open');
let provider;
let site;
let loopback;
let received;
let folder;

// The application's side of the hand-off: /start binds the browser with a
// cookie limited to /callback and sends it to the site; /callback accepts
// the ticket only with that cookie and the same state.
function startLoopback() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://localhost');
    const state = url.searchParams.get('state');
    if (url.pathname === '/start') {
      res.writeHead(302, {
        location: `${site.url}/desktop-browser-auth?state=${state}`,
        'set-cookie': `norvelta_desktop_auth_state=${state}; HttpOnly; SameSite=Lax; Max-Age=120; Path=/callback`,
      });
      return res.end('Redirecting to Norvelta sign-in.');
    }
    if (url.pathname === '/leave') {
      // A web page that tries to send the browser to a local file.
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end(`<!doctype html><meta http-equiv="refresh" content="0;url=${url.searchParams.get('to')}">`);
    }
    if (url.pathname === '/callback') {
      const cookie = req.headers.cookie ?? '';
      if (cookie !== `norvelta_desktop_auth_state=${state}`) {
        res.writeHead(403);
        return res.end('Desktop authentication callback expired.');
      }
      received.push({ token: url.searchParams.get('token'), state });
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      return res.end('<!doctype html><title>Norvelta sign-in complete</title><main><h1>Sign-in complete</h1></main>');
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'norvelta-site-'));
  provider = await startProvider({ quiet: true });
  loopback = await startLoopback();
  site = await startSite({
    providerUrl: provider.url,
    ca: provider.ca,
    quiet: true,
    callbackOrigin: `http://localhost:${loopback.address().port}`,
  });
});
after(async () => {
  await site.close();
  await provider.close();
  loopback.close();
  rmSync(folder, { recursive: true, force: true });
});
beforeEach(() => {
  received = [];
});

function xdgOpen(url, logName) {
  const log = join(folder, logName);
  return new Promise((resolve) => {
    execFile(XDG_OPEN, [url], { env: { ...process.env, NORVELTA_FAKE_BROWSER_LOG: log } }, (error, stdout, stderr) => {
      const steps = readFileSync(log, 'utf8')
        .trim()
        .split('\n')
        .map((line) => JSON.parse(line));
      resolve({ code: error ? error.code : 0, stderr, steps });
    });
  });
}

const walk = (steps) => steps.filter((s) => s.method).map((s) => `${s.method} ${new URL(s.url).pathname} ${s.status}`);

describe('browser sign-in through the site', () => {
  test('the fake browser presses the button and brings a ticket that signs the demo user in', async () => {
    const state = 'a'.repeat(64);
    const run = await xdgOpen(`http://localhost:${loopback.address().port}/start?state=${state}`, 'ok.log');
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(walk(run.steps), [
      'GET /start 302',
      'GET /desktop-browser-auth 200',
      'POST /desktop-browser-auth 303',
      'GET /callback 200',
    ]);
    assert.equal(received.length, 1);
    assert.equal(received[0].state, state);

    const signIn = await send(`${provider.url}/v1/client/sign_ins`, {
      method: 'POST',
      ca: provider.ca,
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({
        strategy: 'ticket',
        ticket: received[0].token,
      }).toString(),
    });
    assert.equal(signIn.json().response.status, 'complete');
    assert.equal(signIn.json().client.sessions[0].user.id, DEMO_USER.id);
  });

  test('the private start page sends the browser on without anyone pressing anything', async () => {
    const start = `http://localhost:${loopback.address().port}/start?state=${'b'.repeat(64)}&secret=${'c'.repeat(32)}`;
    // The application's page has both a script and a refresh; either alone
    // is enough.
    const pages = {
      'both.html': `<!doctype html><meta http-equiv="refresh" content="0;url=${start.replace('&', '&amp;')}">
<script>location.replace("${start.replace('&', '\\x26')}");</script><a href="${start.replace('&', '&amp;')}">Continue</a>`,
      'refresh.html': `<!doctype html><meta http-equiv="refresh" content="0; URL='${start.replace('&', '&amp;')}'">`,
      'script.html': `<!doctype html><script>location.replace('${start}')</script>`,
    };
    for (const [name, html] of Object.entries(pages)) {
      received = [];
      const file = join(folder, name);
      writeFileSync(file, html, { mode: 0o600 });
      // The desktop may hand the page over as its address or as its path.
      const run = await xdgOpen(name === 'script.html' ? file : pathToFileURL(file).href, `${name}.log`);
      assert.equal(run.code, 0, `${name}: ${run.stderr}`);
      assert.deepEqual(
        walk(run.steps),
        [
          `GET ${file} 200`,
          'GET /start 302',
          'GET /desktop-browser-auth 200',
          'POST /desktop-browser-auth 303',
          'GET /callback 200',
        ],
        name,
      );
      assert.equal(received.length, 1, name);
      assert.equal(received[0].state, 'b'.repeat(64), name);
    }
  });

  test('a web page cannot send the browser to a file', async () => {
    const file = join(folder, 'private.html');
    writeFileSync(file, '<!doctype html><title>private</title>', {
      mode: 0o600,
    });
    const page = `http://localhost:${loopback.address().port}/leave?to=${encodeURIComponent(pathToFileURL(file).href)}`;
    const run = await xdgOpen(page, 'leave.log');
    assert.equal(run.code, 1);
    assert.match(run.steps.at(-1).error, /may not open file:/);
  });

  test('without the start address there is no state cookie, and the callback refuses', async () => {
    const run = await xdgOpen(`${site.url}/desktop-browser-auth?state=abc`, 'nocookie.log');
    assert.equal(run.code, 1);
    assert.deepEqual(walk(run.steps).at(-1), 'GET /callback 403');
    assert.equal(received.length, 0);
  });

  test('the page needs exactly one non-empty state', async () => {
    for (const query of ['', '?state=', '?state=a&state=b', '?state=a&x=1']) {
      const reply = await send(`${site.url}/desktop-browser-auth${query}`);
      assert.equal(reply.status, 400, query);
      assert.match(reply.text(), /incomplete/);
    }
    const post = await send(`${site.url}/desktop-browser-auth`, {
      method: 'POST',
      body: 'other=1',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
    });
    assert.equal(post.status, 400);
    // The state is written into the page as text, never as markup.
    const page = await send(`${site.url}/desktop-browser-auth?state=${encodeURIComponent('"><script>x</script>')}`);
    assert.doesNotMatch(page.text(), /<script>/);
  });

  test('a provider that does not answer gives a page that says so, not a redirect', async () => {
    const lonely = await startSite({
      providerUrl: 'https://clerk.norvelta.localhost:1',
      ca: provider.ca,
      quiet: true,
    });
    try {
      const reply = await send(`${lonely.url}/desktop-browser-auth`, {
        method: 'POST',
        body: 'state=abc',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
      });
      assert.equal(reply.status, 502);
      assert.equal(reply.headers.location, undefined);
    } finally {
      await lonely.close();
    }
  });
});
