// RS256 JSON Web Tokens for the stand-ins: the sign-in provider signs its
// short-lived session tokens with a key made at start-up and publishes the
// public half as a JWKS document; the cloud stand-in fetches that document
// and verifies bearer tokens against it, as the real service does with the
// real provider. Only node:crypto is used.
import { createPrivateKey, createPublicKey, generateKeyPairSync, randomBytes, sign, verify } from 'node:crypto';
import http from 'node:http';
import https from 'node:https';

const b64url = (buf) => Buffer.from(buf).toString('base64url');
const jsonPart = (value) => b64url(JSON.stringify(value));

// A fresh signing key with a random key id. `privateKeyPem` lets a caller
// keep the key across restarts; the stand-ins make a new one each start.
export function createSigningKey({ kid, privateKeyPem } = {}) {
  const privateKey = privateKeyPem
    ? createPrivateKey(privateKeyPem)
    : generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey;
  const id = kid ?? `ins_${randomBytes(12).toString('hex')}`;
  const jwk = { ...createPublicKey(privateKey).export({ format: 'jwk' }), kid: id, use: 'sig', alg: 'RS256' };
  return { kid: id, privateKey, publicJwk: jwk };
}

// The JWKS document of one or more keys.
export function jwksDocument(...keys) {
  return { keys: keys.map((k) => k.publicJwk) };
}

// Signs `claims` with RS256. `iat` and `nbf` default to now and `exp` to
// now + `ttlSeconds` (60 by default, like the provider's session tokens).
export function signJwt(key, claims, { ttlSeconds = 60, now = Math.floor(Date.now() / 1000) } = {}) {
  const header = { alg: 'RS256', typ: 'JWT', kid: key.kid };
  const body = { iat: now, nbf: now, exp: now + ttlSeconds, ...claims };
  const input = `${jsonPart(header)}.${jsonPart(body)}`;
  return `${input}.${b64url(sign('sha256', Buffer.from(input), key.privateKey))}`;
}

export class JwtError extends Error {}

// Verifies a compact RS256 token against a JWKS document and returns its
// claims. Refuses other algorithms, unknown key ids, bad signatures, and
// tokens outside their validity window (with `leewaySeconds` of clock skew).
export function verifyJwt(token, jwks, { now = Math.floor(Date.now() / 1000), leewaySeconds = 5, issuer } = {}) {
  const parts = typeof token === 'string' ? token.split('.') : [];
  if (parts.length !== 3 || parts.some((p) => !/^[A-Za-z0-9_-]*$/.test(p))) throw new JwtError('token is malformed');
  let header, claims;
  try {
    header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
    claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
  } catch {
    throw new JwtError('token is malformed');
  }
  if (header?.alg !== 'RS256') throw new JwtError('token algorithm is not accepted');
  const jwk = (jwks?.keys ?? []).find((k) => k.kid === header.kid && k.kty === 'RSA');
  if (!jwk) throw new JwtError('token signing key is unknown');
  const ok = verify(
    'sha256',
    Buffer.from(`${parts[0]}.${parts[1]}`),
    createPublicKey({ key: jwk, format: 'jwk' }),
    Buffer.from(parts[2], 'base64url'),
  );
  if (!ok) throw new JwtError('token signature is invalid');
  if (typeof claims !== 'object' || claims === null) throw new JwtError('token is malformed');
  if (typeof claims.exp !== 'number' || claims.exp + leewaySeconds <= now) throw new JwtError('token has expired');
  if (typeof claims.nbf === 'number' && claims.nbf - leewaySeconds > now) throw new JwtError('token is not valid yet');
  if (issuer !== undefined && claims.iss !== issuer) throw new JwtError('token issuer is not accepted');
  if (typeof claims.sub !== 'string' || claims.sub === '') throw new JwtError('token has no subject');
  return claims;
}

// Host names under .localhost resolve to loopback (RFC 6761) whatever the
// machine's resolver says, so the stand-ins never depend on /etc/hosts.
export function loopbackLookup(hostname, options, callback) {
  const cb = typeof options === 'function' ? options : callback;
  const opts = typeof options === 'object' && options ? options : {};
  if (hostname === 'localhost' || hostname.endsWith('.localhost')) {
    if (opts.all) return cb(null, [{ address: '127.0.0.1', family: 4 }]);
    return cb(null, '127.0.0.1', 4);
  }
  return import('node:dns').then((dns) => dns.lookup(hostname, opts, cb));
}

// GET of a JSON document over http or https; `ca` (PEM) adds a trusted
// authority for the stand-in provider's development certificate.
export function fetchJson(url, { ca, timeoutMs = 3000 } = {}) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const mod = u.protocol === 'https:' ? https : http;
    const req = mod.get(u, { ca, lookup: loopbackLookup, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (res.statusCode !== 200) return reject(new Error(`${url} answered ${res.statusCode}`));
        try {
          resolve(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        } catch (e) {
          reject(e);
        }
      });
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`${url} timed out`)));
    req.on('error', reject);
  });
}

// A verifier bound to a JWKS URL. The document is fetched on first use and
// fetched again when a token names a key id it does not hold (the provider
// made a new key), at most once every few seconds.
export function remoteJwksVerifier({ url, ca, issuer, refetchAfterMs = 2000 }) {
  let jwks = null;
  let fetchedAt = 0;
  const load = async () => {
    jwks = await fetchJson(url, { ca });
    fetchedAt = Date.now();
  };
  return async (token) => {
    let kid;
    try {
      kid = JSON.parse(Buffer.from(String(token).split('.')[0], 'base64url').toString('utf8')).kid;
    } catch {
      kid = undefined;
    }
    const known = () => (jwks?.keys ?? []).some((k) => k.kid === kid);
    if (!jwks || (!known() && Date.now() - fetchedAt > refetchAfterMs)) {
      try {
        await load();
      } catch (e) {
        throw new JwtError(`sign-in keys are unavailable: ${e.message}`);
      }
    }
    return verifyJwt(token, jwks, { issuer });
  };
}
