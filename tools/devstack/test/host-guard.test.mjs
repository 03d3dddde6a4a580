// What keeps web pages and other machines' names away from the stand-ins:
// every server answers only its own Host names with its own port (a
// DNS-rebound page sends its author's name), their state folder is kept
// to its owner, and the development CA can vouch only for the stand-ins'
// names.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { startCloud } from '../cloud.mjs';
import { send } from '../http-client.mjs';
import { loopbackLookup } from '../jwt.mjs';
import { CONFIG, startProvider } from '../provider.mjs';
import { startSite } from '../site.mjs';
import { stateFile } from '../state-file.mjs';
import { startUpdate } from '../update.mjs';

// The status of a GET of `url` sent with `host` as its Host header (TLS
// still names the URL's own host).
function statusFor(url, host) {
  const target = new URL(url);
  const mod = target.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.get(target, {
      headers: { host },
      ca: provider.ca,
      servername: target.hostname,
      lookup: loopbackLookup,
      agent: false,
    });
    req.on('response', (res) => {
      res.resume();
      resolve(res.statusCode);
    });
    req.on('error', reject);
  });
}

const MAKE_CERTS = join(import.meta.dirname, '..', 'make-certs');
const openssl = (...args) => execFileSync('openssl', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

let folder;
let cloud;
let provider;
let site;
let update;
before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'norvelta-host-guard-'));
  // Certificates of their own, made by the script under test.
  provider = await startProvider({ quiet: true, certDir: join(folder, 'certs') });
  cloud = await startCloud({
    verifyToken: async () => {
      throw new Error('no tokens here');
    },
  });
  site = await startSite({ providerUrl: provider.url, ca: provider.ca, log: () => {} });
  update = await startUpdate({ quiet: true, certDir: join(folder, 'certs') });
});
after(async () => {
  await Promise.all([cloud, provider, site, update].map((h) => h?.close()));
  rmSync(folder, { recursive: true, force: true });
});

test('every stand-in answers its own host names only, with its own port', async () => {
  const port = (url) => new URL(url).port;
  const servers = [
    { name: 'cloud', url: `${cloud.url}/__control/requests`, own: ['127.0.0.1', 'localhost'] },
    { name: 'site', url: `${site.url}/desktop-browser-auth?state=s`, own: ['127.0.0.1', 'localhost'] },
    {
      name: 'provider',
      url: `${provider.url}/v1/environment`,
      own: ['127.0.0.1', 'localhost', CONFIG.providerHost, CONFIG.providerHost.toUpperCase()],
    },
    {
      name: 'update',
      url: new URL('/v2/channels/stable/policy.json', update.url).href,
      own: [CONFIG.updateHost, `space-two.${CONFIG.updateHost.slice(CONFIG.updateHost.indexOf('.') + 1)}`],
    },
    { name: 'update control', url: `${update.controlUrl}/__control/space`, own: ['127.0.0.1', 'localhost'] },
  ];
  for (const server of servers) {
    const p = port(server.url);
    const answers = (host) => statusFor(server.url, host);
    for (const name of server.own) assert.equal(await answers(`${name}:${p}`), 200, `${server.name}: ${name}`);
    // A rebound name, the loopback names on another port or without one,
    // a name that only starts or ends like ours.
    for (const host of [
      `rebound.attacker.example:${p}`,
      `127.0.0.1:${Number(p) + 1}`,
      'localhost',
      `localhost.attacker.example:${p}`,
      `${server.own[0]}.attacker.example:${p}`,
    ]) {
      assert.equal(await answers(host), 421, `${server.name}: ${host}`);
    }
  }
  // Nothing a refused request carried reached the cloud's request log.
  const log = (await send(`${cloud.url}/__control/requests`)).json();
  assert.equal(log.length, 0);
});

test('a state folder that others could read is tightened to its owner at start', () => {
  for (const [made, mode] of [
    ['open', 0o755],
    ['group', 0o750],
    ['private', 0o700],
  ]) {
    const dir = join(folder, made);
    execFileSync('mkdir', ['-p', dir]);
    chmodSync(dir, mode);
    stateFile(dir, 'probe', { layout: 1, image: () => ({ docs: {}, lists: {} }) }).close();
    assert.equal(statSync(dir).mode & 0o777, 0o700, made);
  }
  const fresh = join(folder, 'new', 'nested');
  stateFile(fresh, 'probe', { layout: 1, image: () => ({ docs: {}, lists: {} }) }).close();
  assert.equal(statSync(fresh).mode & 0o777, 0o700);
});

test('the development CA is constrained to the stand-ins names, and its certificate still verifies', () => {
  const dir = join(folder, 'certs');
  const domain = CONFIG.providerHost.slice(CONFIG.providerHost.indexOf('.') + 1);
  const constraints = openssl('x509', '-in', join(dir, 'ca.pem'), '-noout', '-ext', 'nameConstraints');
  assert.match(constraints, /critical/);
  assert.deepEqual(
    constraints
      .split('\n')
      .slice(2)
      .map((line) => line.trim())
      .filter(Boolean),
    [`DNS:${domain}`, `IP:${CONFIG.loopback}/255.255.255.255`],
  );
  assert.match(openssl('verify', '-CAfile', join(dir, 'ca.pem'), join(dir, 'server.pem')), /: OK/);

  // A certificate for any other name, issued with the CA's own key, fails.
  for (const [name, san] of [
    ['elsewhere', 'DNS:www.example.com'],
    ['address', `DNS:${CONFIG.providerHost},IP:10.0.0.1`],
  ]) {
    const ext = join(folder, `${name}.ext`);
    writeFileSync(ext, `basicConstraints=critical,CA:FALSE\nsubjectAltName=${san}\n`);
    openssl(
      'req',
      '-new',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-keyout',
      join(folder, `${name}.key`),
      '-subj',
      `/CN=${name}`,
      '-out',
      join(folder, `${name}.csr`),
    );
    openssl(
      'x509',
      '-req',
      '-in',
      join(folder, `${name}.csr`),
      '-CA',
      join(dir, 'ca.pem'),
      '-CAkey',
      join(dir, 'ca.key'),
      '-CAcreateserial',
      '-extfile',
      ext,
      '-days',
      '1',
      '-out',
      join(folder, `${name}.pem`),
    );
    assert.throws(
      () => openssl('verify', '-CAfile', join(dir, 'ca.pem'), join(folder, `${name}.pem`)),
      /subtree violation/,
      name,
    );
  }
});

test('a CA made before the constraints is made again', () => {
  const dir = join(folder, 'old-certs');
  execFileSync('mkdir', ['-p', dir]);
  openssl(
    'req',
    '-x509',
    '-new',
    '-newkey',
    'rsa:2048',
    '-nodes',
    '-sha256',
    '-days',
    '3650',
    '-keyout',
    join(dir, 'ca.key'),
    '-out',
    join(dir, 'ca.pem'),
    '-subj',
    '/CN=Old Development CA',
    '-addext',
    'basicConstraints=critical,CA:TRUE,pathlen:0',
    '-addext',
    'keyUsage=critical,keyCertSign,cRLSign',
  );
  execFileSync(MAKE_CERTS, [dir], { stdio: 'ignore' });
  assert.match(openssl('x509', '-in', join(dir, 'ca.pem'), '-noout', '-ext', 'nameConstraints'), /Permitted/);
  assert.match(openssl('verify', '-CAfile', join(dir, 'ca.pem'), join(dir, 'server.pem')), /: OK/);
});
