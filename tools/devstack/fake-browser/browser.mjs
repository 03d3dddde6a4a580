// A headless stand-in for the user's default browser, started as
// `xdg-open URL` (or by the desktop as the handler of http links, see
// make-default). It does what a person's browser does with the browser
// sign-in: it opens the address (a file: page too, read from disk as the
// user), follows redirects while keeping cookies as a browser would (by
// host and path, replaced and deleted by later answers), follows a page's
// own redirect (a refresh element or a script's location.replace) without
// anyone's action, and on a page with a form it presses the form's button.
// As real browsers do, it never goes from a web page to a file: address.
// It stops on a page without a form or redirect, which is the
// application's completion page when all went well.
//
// Each request, its answer's status and any redirect target is appended as
// one JSON line to the file named by NORVELTA_FAKE_BROWSER_LOG, when set, so
// tests can see the walk.
// The exit status is 0 when the walk ended on a 2xx page, 1 otherwise.
import { appendFileSync, readFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { send } from '../http-client.mjs';

const MAX_STEPS = 20;

// ---------------------------------------------------------------- cookies --

class CookieJar {
  #cookies = new Map(); // `${host}\n${path}\n${name}` -> { host, path, name, value }

  take(url, setCookies) {
    for (const line of setCookies) {
      const [pair, ...attributes] = line.split(';');
      const at = pair.indexOf('=');
      if (at <= 0) continue;
      const cookie = {
        host: url.hostname,
        name: pair.slice(0, at).trim(),
        value: pair.slice(at + 1).trim(),
        path: url.pathname.replace(/\/[^/]*$/, '') || '/',
      };
      let expired = false;
      for (const attribute of attributes) {
        const [rawName, ...rest] = attribute.split('=');
        const name = rawName.trim().toLowerCase();
        const value = rest.join('=').trim();
        if (name === 'path' && value.startsWith('/')) cookie.path = value;
        if (name === 'max-age' && Number(value) <= 0) expired = true;
        if (name === 'expires' && Date.parse(value) <= Date.now()) expired = true;
      }
      const key = `${cookie.host}\n${cookie.path}\n${cookie.name}`;
      if (expired) this.#cookies.delete(key);
      else this.#cookies.set(key, cookie);
    }
  }

  header(url) {
    const matches = [...this.#cookies.values()].filter(
      (c) =>
        c.host === url.hostname &&
        (url.pathname === c.path || url.pathname.startsWith(c.path.endsWith('/') ? c.path : `${c.path}/`)),
    );
    return matches.length ? matches.map((c) => `${c.name}=${c.value}`).join('; ') : undefined;
  }
}

// -------------------------------------------------------------- the page --

const attributesOf = (tag) => {
  const out = {};
  for (const m of tag.matchAll(/([a-zA-Z-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g))
    out[m[1].toLowerCase()] = decodeHtml(m[2] ?? m[3]);
  return out;
};

function decodeHtml(text) {
  return text
    .replace(/&#(\d+);/g, (_, n) => String.fromCharCode(Number(n)))
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
}

// The first form of the page as the request its submit button sends: the
// hidden and text fields with their values, and the button's own name and
// value when it has a name.
function firstForm(html, base) {
  const form = /<form\b([^>]*)>([\s\S]*?)<\/form>/i.exec(html);
  if (!form) return null;
  const attrs = attributesOf(form[1]);
  const fields = new URLSearchParams();
  for (const m of form[2].matchAll(/<input\b([^>]*)>/gi)) {
    const input = attributesOf(m[1]);
    if (input.name && !['submit', 'button', 'checkbox', 'radio'].includes((input.type ?? 'text').toLowerCase())) {
      fields.append(input.name, input.value ?? '');
    }
  }
  const button = /<button\b([^>]*)>/i.exec(form[2]);
  if (!button) return null;
  const b = attributesOf(button[1]);
  if (b.name) fields.append(b.name, b.value ?? '');
  const method = (attrs.method ?? 'get').toUpperCase();
  const action = new URL(attrs.action ?? base.href, base);
  if (method === 'GET') {
    action.search = fields.toString();
    return { method, url: action };
  }
  return {
    method: 'POST',
    url: action,
    body: fields.toString(),
    type: 'application/x-www-form-urlencoded',
  };
}

// Where the page sends the browser on its own: the target of a refresh
// element, else of a script's location.replace / location.assign /
// location.href assignment; null when it does not.
function pageRedirect(html, base) {
  for (const m of html.matchAll(/<meta\b([^>]*)>/gi)) {
    const attrs = attributesOf(m[1]);
    if ((attrs['http-equiv'] ?? '').toLowerCase() !== 'refresh') continue;
    const target = /^\s*\d+(?:\.\d*)?\s*[;,]\s*url\s*=\s*(.+?)\s*$/i.exec(attrs.content ?? '');
    if (target) return new URL(target[1].replace(/^(['"])(.*)\1$/, '$2'), base);
  }
  for (const m of html.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/gi)) {
    const call = /location\.(?:replace|assign)\(\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')\s*\)/.exec(m[1]);
    const set = /location(?:\.href)?\s*=\s*("(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*')/.exec(m[1]);
    const literal = (call ?? set)?.[1];
    if (literal) return new URL(scriptString(literal), base);
  }
  return null;
}

// The value of a JavaScript string literal of the simple kind pages use
// for addresses (escapes \xHH, \uHHHH and \<character>).
function scriptString(literal) {
  return literal
    .slice(1, -1)
    .replace(/\\(x[0-9a-fA-F]{2}|u[0-9a-fA-F]{4}|.)/g, (_, e) =>
      e.length > 1 ? String.fromCharCode(parseInt(e.slice(1), 16)) : e,
    );
}

// ---------------------------------------------------------------- walking --

async function browse(address, { log = () => {} } = {}) {
  const jar = new CookieJar();
  // The desktop hands a local page over as its path.
  let request = { method: 'GET', url: address.startsWith('/') ? pathToFileURL(address) : new URL(address) };
  let referrer;
  for (let step = 0; step < MAX_STEPS; step++) {
    const { method, url } = request;
    if (url.protocol === 'file:') {
      // Only the address the browser was started with may be a file.
      if (step > 0) throw new Error(`a web page may not open ${url.href}`);
      const html = readFileSync(fileURLToPath(url), 'utf8');
      log({ method: 'GET', url: url.href, status: 200 });
      const next = pageRedirect(html, url);
      if (!next) return { status: 200, url: url.href, body: html };
      request = { method: 'GET', url: next };
      continue;
    }
    const headers = {
      'user-agent': 'norvelta-fake-browser',
      accept: 'text/html',
    };
    const cookie = jar.header(url);
    if (cookie) headers.cookie = cookie;
    if (request.body !== undefined) {
      headers['content-type'] = request.type;
      headers.origin = referrer.origin;
    }
    const reply = await send(url.href, { method, headers, body: request.body });
    jar.take(url, reply.setCookies);
    log({
      method,
      url: url.href,
      status: reply.status,
      ...(reply.headers.location ? { location: reply.headers.location } : {}),
    });
    if ([301, 302, 303, 307, 308].includes(reply.status) && reply.headers.location) {
      const next = new URL(reply.headers.location, url);
      const keep = reply.status === 307 || reply.status === 308;
      request = keep ? { ...request, url: next } : { method: 'GET', url: next };
      continue;
    }
    const html = reply.text();
    const page = reply.status === 200 && /html/.test(reply.headers['content-type'] ?? '');
    const next = page ? pageRedirect(html, url) : null;
    if (next) {
      request = { method: 'GET', url: next };
      continue;
    }
    const form = page ? firstForm(html, url) : null;
    if (!form) return { status: reply.status, url: url.href, body: html };
    referrer = url;
    request = form;
  }
  throw new Error(`more than ${MAX_STEPS} steps`);
}

const [address] = process.argv.slice(2);
if (!address) {
  process.stderr.write('usage: xdg-open URL\n');
  process.exit(2);
}
const logFile = process.env.NORVELTA_FAKE_BROWSER_LOG;
const log = (entry) => {
  if (logFile) appendFileSync(logFile, `${JSON.stringify(entry)}\n`);
};
try {
  const end = await browse(address, { log });
  log({ done: end.status, url: end.url });
  if (end.status < 200 || end.status > 299) {
    process.stderr.write(`fake browser: ${end.url} answered ${end.status}\n`);
    process.exit(1);
  }
} catch (e) {
  log({ error: e.message });
  process.stderr.write(`fake browser: ${e.message}\n`);
  process.exit(1);
}
