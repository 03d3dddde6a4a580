// One HTTP(S) request from Node, as the stand-ins, the fake browser and the
// tests make them: names under .localhost go to the loopback address (as
// browsers and curl do, whatever the system resolver says), an extra CA may
// be trusted for the development certificate, and the answer comes back
// whole, with its raw header list so repeated `set-cookie` headers survive.
import http from 'node:http';
import https from 'node:https';
import { loopbackLookup } from './jwt.mjs';

export function send(url, { method = 'GET', headers = {}, body, ca, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const target = new URL(url);
    const mod = target.protocol === 'https:' ? https : http;
    const payload = body === undefined ? undefined : Buffer.from(body);
    const req = mod.request(
      target,
      {
        method,
        headers: payload ? { 'content-length': payload.length, ...headers } : headers,
        ca,
        lookup: loopbackLookup,
        agent: false,
        timeout: timeoutMs,
      },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () =>
          resolve({
            status: res.statusCode,
            headers: res.headers,
            setCookies: res.headers['set-cookie'] ?? [],
            body: Buffer.concat(chunks),
            text() {
              return this.body.toString('utf8');
            },
            json() {
              return JSON.parse(this.body.toString('utf8'));
            },
          }),
        );
        res.on('error', reject);
      },
    );
    req.on('timeout', () => req.destroy(new Error(`${method} ${url} timed out`)));
    req.on('error', reject);
    req.end(payload);
  });
}
