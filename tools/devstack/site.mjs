// Stand-in for the product web site's browser sign-in page, plain HTTP on
// loopback. The application sends the system browser to
// /desktop-browser-auth?state=…; the page offers one button that signs in as
// the demo user: the site asks the provider stand-in for a one-time sign-in
// ticket (its control route) and sends the browser back to the
// application's loopback service with the ticket and the state.
//
//   node tools/devstack/site.mjs [--port N] [--provider URL] [--profile run|test]
import { readFileSync } from 'node:fs';
import http from 'node:http';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { DEMO_USER } from './demo.mjs';
import { guardHost } from './host-guard.mjs';
import { send } from './http-client.mjs';
import { CERT_DIR, CONFIG } from './provider.mjs';

export const CALLBACK_ORIGIN = 'http://localhost:19886';
const PAGE = '/desktop-browser-auth';
const MAX_BODY = 64 * 1024;

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function page(title, content) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1"></head>
<body style="font-family:system-ui,sans-serif;max-width:480px;margin:12vh auto;padding:32px;line-height:1.5">
<main>${content}</main></body></html>`;
}

// The one query pair `state`, non-empty, or null.
function stateOf(params) {
  const pairs = [...params];
  return pairs.length === 1 && pairs[0][0] === 'state' && pairs[0][1] !== '' ? pairs[0][1] : null;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) req.destroy(new Error('request body is too large'));
      else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Starts the stand-in. `providerUrl` is the provider stand-in's origin and
// `ca` the development CA that its certificate chains to; `callbackOrigin`
// is where the browser is sent back (the application's loopback service).
export async function startSite({
  host = CONFIG.loopback,
  port = 0,
  providerUrl,
  ca,
  callbackOrigin = CALLBACK_ORIGIN,
  quiet = false,
  log = (line) => process.stdout.write(`site: ${line}\n`),
} = {}) {
  const say = (line) => {
    if (!quiet) log(line);
  };
  const policy = `default-src 'none'; style-src 'unsafe-inline'; form-action 'self' ${callbackOrigin}`;

  function answer(res, status, html, extra = {}) {
    const body = Buffer.from(html);
    res.writeHead(status, {
      'content-type': 'text/html; charset=utf-8',
      'content-length': body.length,
      'cache-control': 'no-store',
      'content-security-policy': policy,
      'referrer-policy': 'no-referrer',
      ...extra,
    });
    res.end(body);
  }

  const incomplete = (res) =>
    answer(
      res,
      400,
      page(
        'Norvelta sign-in',
        `<h1>This sign-in link is incomplete</h1>
<p>Start the sign-in again from the Norvelta application.</p>`,
      ),
    );

  async function createTicket() {
    const reply = await send(`${providerUrl}/__control/tickets`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ userId: DEMO_USER.id }),
      ca,
    });
    if (reply.status !== 201) throw new Error(`the provider answered ${reply.status}`);
    return reply.json().ticket;
  }

  const server = http.createServer(
    guardHost(async (req, res) => {
      try {
        const url = new URL(req.url ?? '/', 'http://site.invalid');
        if (url.pathname !== PAGE) return answer(res, 404, page('Not found', '<h1>Not found</h1>'));
        if (req.method === 'GET') {
          const state = stateOf(url.searchParams);
          if (state === null) return incomplete(res);
          return answer(
            res,
            200,
            page(
              'Sign in to Norvelta',
              `<h1>Sign in to Norvelta</h1>
<p>This is the local stand-in of the Norvelta web site. Continue to sign the Norvelta application in as the
demo user, ${escapeHtml(DEMO_USER.email)}.</p>
<form method="post" action="${PAGE}">
<input type="hidden" name="state" value="${escapeHtml(state)}">
<button type="submit" style="font:inherit;padding:10px 20px">Continue as demo user</button>
</form>`,
            ),
          );
        }
        if (req.method === 'POST') {
          const state = stateOf(new URLSearchParams(await readBody(req)));
          if (state === null) return incomplete(res);
          let ticket;
          try {
            ticket = await createTicket();
          } catch (e) {
            say(`no sign-in ticket: ${e.message}`);
            return answer(
              res,
              502,
              page(
                'Norvelta sign-in',
                `<h1>Sign-in is unavailable</h1>
<p>The sign-in service did not answer. Try again in a moment.</p>`,
              ),
            );
          }
          const target = new URL('/callback', callbackOrigin);
          target.search = new URLSearchParams({ token: ticket, state }).toString();
          say('demo user signed in; sending the browser back to the application');
          return answer(res, 303, page('Norvelta sign-in', '<p>Returning to Norvelta…</p>'), { location: target.href });
        }
        return answer(res, 405, page('Not allowed', '<h1>Method not allowed</h1>'), { allow: 'GET, POST' });
      } catch (e) {
        if (!res.headersSent) answer(res, 400, page('Bad request', '<h1>Bad request</h1>'));
        say(`${req.method} ${req.url}: ${e.message}`);
      }
    }),
  );
  server.keepAliveTimeout = 5000;
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const actualPort = server.address().port;
  return {
    url: `http://${host}:${actualPort}`,
    origin: `http://${host}:${actualPort}`,
    port: actualPort,
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        server.closeAllConnections();
      }),
  };
}

// The launcher's entry (devstack.mjs): the site on the profile's host and
// port, asking the already started provider for its tickets.
export function start({ host, port, log, provider }) {
  return startSite({ host, port, log, providerUrl: provider.origin, ca: provider.ca });
}

// Run on its own: `node site.mjs --profile run`.
if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const opt = (name) => {
    const i = args.indexOf(`--${name}`);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const profile = CONFIG[opt('profile') ?? 'run'];
  const handle = await startSite({
    port: Number(opt('port') ?? profile.site),
    providerUrl: opt('provider') ?? `https://${CONFIG.providerHost}:${profile.provider}`,
    ca: readFileSync(join(CERT_DIR, 'ca.pem'), 'utf8'),
  });
  process.stdout.write(`site stand-in listening on ${handle.url}\n`);
  const stop = () => handle.close().then(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}
