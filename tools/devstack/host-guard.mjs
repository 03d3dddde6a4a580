// Which Host a stand-in answers. A stand-in listens on loopback, but a web
// page can still reach it: a name the page's author controls can be made
// to resolve to 127.0.0.1 (DNS rebinding), and the browser then counts the
// stand-in as that page's own origin, sends no Origin header and lets the
// page read the answers (the request log with its bearer tokens, the
// provider's sessions). Such a request carries the author's name in its
// Host header. So every server of the stand-ins answers only requests whose
// Host names it as the stand-ins are addressed: the loopback address of
// config.json or `localhost`, or one of the stand-in's own development
// names, always with the port the request came in on. Names under
// `.localhost` never leave the machine, so no page can rebind them.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const CONFIG = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'config.json'), 'utf8'));

// The names every stand-in is reached by.
export const LOOPBACK_NAMES = Object.freeze([CONFIG.loopback, 'localhost']);

// The host name of a request whose Host header is `<name>:<port>` with the
// port of the connection it came on (names in lower case); null for any
// other Host, a missing one or one without that port.
export function requestHostName(req) {
  const value = req.headers.host;
  if (typeof value !== 'string') return null;
  const suffix = `:${req.socket.localPort}`;
  if (!value.endsWith(suffix)) return null;
  return value.slice(0, -suffix.length).toLowerCase();
}

// Whether the request's Host is one of `names` (the loopback names by
// default) with the request's own port; `names` may also be a predicate
// of the host name.
export function hostAllowed(req, names = LOOPBACK_NAMES) {
  const name = requestHostName(req);
  if (name === null) return false;
  return typeof names === 'function' ? names(name) : names.includes(name);
}

// Wraps a request handler: a request for any other Host is answered 421
// (Misdirected Request) before the handler sees it, its body unread.
export function guardHost(handler, names = LOOPBACK_NAMES) {
  return (req, res) => {
    if (hostAllowed(req, names)) return handler(req, res);
    res.writeHead(421, {
      'content-type': 'text/plain; charset=utf-8',
      connection: 'close',
    });
    res.end('This stand-in answers only its own host names.\n');
    return undefined;
  };
}
