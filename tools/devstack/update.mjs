// Stand-in for the maker's update service: per channel one update policy,
// signed with the TEST policy key (the key pair of the committed policy test
// vectors, which only the `test` build profile trusts), web bundle archives
// and shell installers, over HTTPS with a certificate of the development CA
// (make-certs) on a host under the development domain.
//
// Every host name under that domain is a space of its own: the policy, the
// published files, the faults and the request log of
// `https://<space>.norvelta.localhost:<port>/` belong to <space> alone, so
// tests that run at once each take a space and never see each other's
// state. `updates` is the space of `make run` and of the test profile's
// compiled-in origin.
//
// Control routes live on a second, plain-HTTP loopback port (the `control`
// port of config.json) and refuse any request that carries an Origin header,
// so no web page can reach them. See README.md for the routes.
//
//   node tools/devstack/update.mjs [--profile run|test]
import { createHash, createPrivateKey, randomBytes, sign } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { dirname, join, relative, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { deflateRawSync } from 'node:zlib';
import { guardHost } from './host-guard.mjs';
import { CONFIG, CERT_DIR, ensureCertificates } from './provider.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = join(HERE, '..', '..');
// The only copy of the test key pair: the policy verification tests' vectors.
export const TEST_KEY_FILE = join(ROOT, 'tests', 'desktop_update', 'fixtures', 'policy_vectors.json');

const CHANNELS = ['internal', 'stable'];
const PLATFORMS = [
  // key, path word, format, file name of version v
  ['darwin-universal', 'macos', 'dmg', (v) => `Norvelta-${v}.dmg`],
  ['linux-x64', 'linux', 'appimage', (v) => `Norvelta-${v}-x86_64.AppImage`],
  ['win32-x64', 'windows', 'iso', (v) => `Norvelta-${v}.iso`],
];
const FAULT_KINDS = ['status', 'redirect', 'stall', 'noLength', 'oversize', 'wrongDigest', 'cutoff', 'throttle'];
const MAX_CONTROL_BODY = 256 * 1024 * 1024;
const LOG_LIMIT = 2000;
const SPACE = /^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$/;
export const DEFAULT_SPACE = 'updates';

// ------------------------------------------------------------ signing --

export function testSigningKey(file = TEST_KEY_FILE) {
  const vectors = JSON.parse(readFileSync(file, 'utf8'));
  return { keyId: vectors.keyId, publicKey: vectors.publicKey, privateKey: createPrivateKey(vectors.privateKeyPem) };
}

// RFC 8785 canonical JSON of a payload: objects with their members sorted by
// UTF-16 code units, no whitespace; strings escaped as JSON.stringify does
// (which is what the scheme prescribes); numbers here are integers only.
export function canonicalJson(value) {
  if (Array.isArray(value)) return `[${value.map(canonicalJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort();
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(value[k])}`).join(',')}}`;
  }
  if (typeof value === 'number' && !Number.isSafeInteger(value)) throw new Error(`not a safe integer: ${value}`);
  return JSON.stringify(value);
}

// The envelope the product reads: key id, payload, Ed25519 signature of the
// canonical payload as padded standard Base64.
export function signPolicy(payload, key = testSigningKey()) {
  const signature = sign(null, Buffer.from(canonicalJson(payload), 'utf8'), key.privateKey).toString('base64');
  return { keyId: key.keyId, payload, signature };
}

// A signature that still has the right form (88 characters of Base64, 64
// bytes) but no longer matches: one bit of the first byte flipped.
function tamperedSignature(signature) {
  const bytes = Buffer.from(signature, 'base64');
  bytes[0] ^= 1;
  return bytes.toString('base64');
}

// --------------------------------------------------------------- ZIP --

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

export function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of `entries` ({name, data: Buffer, store?}): deflated unless
// `store`, Unix file modes, names written as given (so a test can publish
// an archive with an unsafe path; the product must refuse it).
export function zipArchive(entries) {
  const locals = [];
  const central = [];
  let offset = 0;
  for (const { name, data, store = false } of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const body = store ? data : deflateRawSync(data);
    const method = store ? 0 : 8;
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names are UTF-8
    local.writeUInt16LE(method, 8);
    local.writeUInt16LE(0, 10);
    local.writeUInt16LE(0x21, 12); // 1980-01-01
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    locals.push(local, nameBytes, body);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE((3 << 8) | 20, 4);
    entry.writeUInt16LE(20, 6);
    entry.writeUInt16LE(0x0800, 8);
    entry.writeUInt16LE(method, 10);
    entry.writeUInt16LE(0, 12);
    entry.writeUInt16LE(0x21, 14);
    entry.writeUInt32LE(crc, 16);
    entry.writeUInt32LE(body.length, 20);
    entry.writeUInt32LE(data.length, 24);
    entry.writeUInt16LE(nameBytes.length, 28);
    entry.writeUInt32LE((0o100644 << 16) >>> 0, 38);
    entry.writeUInt32LE(offset, 42);
    central.push(entry, nameBytes);
    offset += local.length + nameBytes.length + body.length;
  }
  const centralSize = central.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...central, end]);
}

// Every regular file under `dir`, as archive entries with '/'-separated
// names in a stable order.
export function folderEntries(dir) {
  const out = [];
  const walk = (at) => {
    for (const name of readdirSync(at).sort()) {
      const path = join(at, name);
      const info = statSync(path);
      if (info.isDirectory()) walk(path);
      else if (info.isFile()) out.push({ name: relative(dir, path).split(sep).join('/'), data: readFileSync(path) });
    }
  };
  walk(dir);
  return out;
}

// ------------------------------------------------------------ policy --

// The version of the shell this checkout builds (the project version), so
// the default policy offers nothing and takes nothing backwards.
export function buildShellVersion(root = ROOT) {
  const match = /project\(\s*norvelta\s+VERSION\s+(\d+\.\d+\.\d+)/.exec(
    readFileSync(join(root, 'CMakeLists.txt'), 'utf8'),
  );
  if (!match) throw new Error('no project version in CMakeLists.txt');
  return match[1];
}

// Canonical UTC milliseconds, as the product demands.
export const timestamp = (ms) => new Date(ms).toISOString();

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const randomCommit = () => randomBytes(4).toString('hex').slice(0, 7);

class ControlError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}
const bad = (message) => new ControlError(400, message);

function bodyOf(spec, what) {
  if (typeof spec.text === 'string') return Buffer.from(spec.text, 'utf8');
  if (typeof spec.base64 === 'string') return Buffer.from(spec.base64, 'base64');
  if (typeof spec.file === 'string') return readFileSync(spec.file);
  throw bad(`${what} needs text, base64 or file`);
}

function freshSpace(shellVersion) {
  return {
    shellVersion,
    files: new Map(), // path -> { body, type }
    policies: Object.fromEntries(CHANNELS.map((c) => [c, { web: {}, shell: {}, fields: {} }])),
    web: null, // the published bundle's policy values
    shell: null, // the published installers' version and artifacts
    faults: [],
    requests: [],
  };
}

// Placeholder installers of the platforms that are never installed here,
// so a policy always names all three.
function placeholderInstaller(platform, version) {
  return Buffer.from(`Norvelta ${version} for ${platform}: placeholder installer of the update stand-in\n`);
}

// Starts the stand-in. Resolves to { origin(space), url, controlUrl, port,
// controlPort, ca, close() }.
export async function startUpdate({
  host = CONFIG.loopback,
  port = 0,
  controlPort = 0,
  publicHost = CONFIG.updateHost,
  certDir = CERT_DIR,
  tls,
  key = testSigningKey(),
  shellVersion = buildShellVersion(),
  clock = Date.now,
  quiet = false,
  log = (line) => process.stdout.write(`update: ${line}\n`),
} = {}) {
  const credentials = tls ?? ensureCertificates(certDir);
  const domain = publicHost.slice(publicHost.indexOf('.') + 1);
  const defaultSpace = publicHost.slice(0, publicHost.indexOf('.'));
  const spaces = new Map();
  const say = (line) => {
    if (!quiet) log(line);
  };
  let actualPort = 0;

  const spaceState = (name) => {
    if (!SPACE.test(name)) throw bad(`invalid space name: ${name}`);
    if (!spaces.has(name)) spaces.set(name, freshSpace(shellVersion));
    return spaces.get(name);
  };
  const originOf = (space) => `https://${space}.${domain}:${actualPort}`;

  // The payload served for `channel` in `space`: defaults (nothing to do for
  // this build), then what was published, then the test's own overrides.
  function payloadFor(space, channel) {
    const s = spaceState(space);
    const origin = originOf(space);
    const overrides = s.policies[channel];
    const now = clock();
    const relative = (value, fallback) =>
      typeof value === 'number' ? timestamp(now + value * 1000) : (value ?? fallback);
    const web =
      s.web ??
      (() => {
        const releaseId = 'web-1-0000000';
        return {
          latestSequence: 1,
          minimumSequence: 1,
          enforcement: 'optional',
          releaseId,
          releaseNotes: '',
          downloadUrl: `${origin}/releases/web/${releaseId}/bundle.zip`,
          sha256: sha256(Buffer.alloc(0)),
          compressedSize: 1,
        };
      })();
    const shell = s.shell ?? shellPolicy(space, s.shellVersion, {});
    return {
      schemaVersion: overrides.fields.schemaVersion ?? 2,
      channel: overrides.fields.channel ?? channel,
      issuedAt: relative(overrides.fields.issuedAt, timestamp(now - 60_000)),
      expiresAt: relative(overrides.fields.expiresAt, timestamp(now + 24 * 3600_000)),
      shell: { ...shell, ...overrides.shell },
      web: { ...web, ...overrides.web },
    };
  }

  // The shell part for `version`: every platform's installer, the real one
  // where it was published, a placeholder (also served) elsewhere.
  function shellPolicy(
    space,
    version,
    { published = {}, enforcement = 'optional', minimumVersion, releaseNotes = '' },
  ) {
    const s = spaceState(space);
    const artifacts = {};
    for (const [platform, word, format, fileNameOf] of PLATFORMS) {
      const fileName = published[platform]?.fileName ?? fileNameOf(version);
      const path = `/releases/${word}/v${version}/${fileName}`;
      if (!published[platform] && !s.files.has(path)) {
        s.files.set(path, { body: placeholderInstaller(platform, version), type: 'application/octet-stream' });
      }
      const body = s.files.get(path).body;
      artifacts[platform] = {
        version,
        format,
        fileName,
        downloadUrl: `${originOf(space)}${path}`,
        sha256: sha256(body),
        size: body.length,
      };
    }
    return {
      latestVersion: version,
      minimumVersion: minimumVersion ?? s.shellVersion,
      revokedVersions: [],
      enforcement,
      releaseNotes,
      artifacts,
    };
  }

  function documentFor(space, channel) {
    const overrides = spaceState(space).policies[channel];
    if (typeof overrides.fields.raw === 'string') return Buffer.from(overrides.fields.raw, 'utf8');
    const envelope = signPolicy(payloadFor(space, channel), key);
    if (overrides.fields.keyId !== undefined) envelope.keyId = overrides.fields.keyId;
    if (overrides.fields.tamperSignature) envelope.signature = tamperedSignature(envelope.signature);
    return Buffer.from(JSON.stringify(envelope));
  }

  // ----- control routes

  const POLICY_FIELDS = ['schemaVersion', 'channel', 'issuedAt', 'expiresAt', 'keyId', 'tamperSignature', 'raw'];

  function publishBundle(space, spec) {
    const s = spaceState(space);
    let sequence = spec.sequence;
    let releaseId = spec.releaseId;
    if (releaseId === undefined) {
      if (!Number.isSafeInteger(sequence) || sequence < 1)
        throw bad('a bundle needs a releaseId or a sequence of 1 or more');
      releaseId = `web-${sequence}-${spec.commit ?? randomCommit()}`;
    } else if (sequence === undefined) {
      const match = /^web-\+?(\d+)-/.exec(releaseId);
      if (!match) throw bad(`cannot take a sequence from ${releaseId}`);
      sequence = Number(match[1]);
    }
    let archive;
    if (typeof spec.archiveBase64 === 'string') archive = Buffer.from(spec.archiveBase64, 'base64');
    else {
      const entries = [];
      if (typeof spec.dir === 'string') entries.push(...folderEntries(spec.dir));
      for (const f of spec.files ?? []) {
        if (typeof f?.name !== 'string') throw bad('every file needs a name');
        entries.push({ name: f.name, data: bodyOf(f, `file ${f.name}`), store: f.store === true });
      }
      if (entries.length === 0) throw bad('a bundle needs dir, files or archiveBase64');
      archive = zipArchive(entries);
    }
    const path = `/releases/web/${releaseId}/bundle.zip`;
    s.files.set(path, { body: archive, type: 'application/zip' });
    const web = {
      latestSequence: sequence,
      minimumSequence: spec.minimumSequence ?? 1,
      enforcement: spec.enforcement ?? 'optional',
      releaseId,
      releaseNotes: spec.releaseNotes ?? '',
      downloadUrl: `${originOf(space)}${path}`,
      sha256: sha256(archive),
      compressedSize: archive.length,
    };
    if (spec.publish !== false) s.web = web;
    say(`${space}: bundle ${releaseId} (${archive.length} bytes)${spec.publish !== false ? ' published' : ''}`);
    return { ...web, url: web.downloadUrl, path };
  }

  function publishInstaller(space, spec) {
    const s = spaceState(space);
    const version = spec.version;
    if (typeof version !== 'string' || !/^\d+\.\d+\.\d+$/.test(version))
      throw bad('an installer needs a version x.y.z');
    const platform = spec.platform ?? 'linux-x64';
    const row = PLATFORMS.find(([key]) => key === platform);
    if (!row) throw bad(`unknown platform ${platform}`);
    const fileName = spec.fileName ?? row[3](version);
    const body = bodyOf(spec, 'an installer');
    const path = `/releases/${row[1]}/v${version}/${fileName}`;
    s.files.set(path, { body, type: 'application/octet-stream' });
    if (spec.publish !== false) {
      s.shell = shellPolicy(space, version, {
        published: { [platform]: { fileName } },
        enforcement: spec.enforcement,
        minimumVersion: spec.minimumVersion,
        releaseNotes: spec.releaseNotes,
      });
    }
    say(`${space}: installer ${fileName} (${body.length} bytes)${spec.publish !== false ? ' published' : ''}`);
    return {
      version,
      platform,
      fileName,
      url: `${originOf(space)}${path}`,
      path,
      sha256: sha256(body),
      size: body.length,
    };
  }

  function control(method, path, query, body) {
    const space = query.get('space') ?? defaultSpace;
    const s = spaceState(space);
    const json = () => {
      try {
        return body.length ? JSON.parse(body.toString('utf8')) : {};
      } catch {
        throw bad('the body is not JSON');
      }
    };
    let m;
    if (path === '/__control/reset' && method === 'POST') {
      spaces.set(space, freshSpace(shellVersion));
      return [200, { space, origin: originOf(space) }];
    }
    if (path === '/__control/space' && method === 'GET') return [200, { space, origin: originOf(space) }];
    if ((m = /^\/__control\/policies\/([a-z]+)$/.exec(path)) && CHANNELS.includes(m[1])) {
      const overrides = s.policies[m[1]];
      if (method === 'POST') {
        const spec = json();
        for (const [name, value] of Object.entries(spec)) {
          if (name === 'web' || name === 'shell') Object.assign(overrides[name], value);
          else if (POLICY_FIELDS.includes(name)) overrides.fields[name] = value;
          else throw bad(`unknown policy field ${name}`);
        }
      } else if (method === 'DELETE') {
        s.policies[m[1]] = { web: {}, shell: {}, fields: {} };
      } else if (method !== 'GET') throw new ControlError(405, 'method not allowed');
      const document = documentFor(space, m[1]);
      let parsed = null;
      try {
        parsed = JSON.parse(document.toString('utf8'));
      } catch {
        /* a raw document that is not JSON */
      }
      return [
        200,
        {
          url: `${originOf(space)}/v2/channels/${m[1]}/policy.json`,
          document: parsed,
          text: document.toString('utf8'),
        },
      ];
    }
    if (path === '/__control/web-bundles' && method === 'POST') return [201, publishBundle(space, json())];
    if (path === '/__control/shell-installers' && method === 'POST') return [201, publishInstaller(space, json())];
    if (path === '/__control/faults') {
      if (method === 'GET') return [200, s.faults];
      if (method === 'DELETE') {
        s.faults = [];
        return [200, []];
      }
      if (method === 'POST') {
        const rule = json();
        if (!FAULT_KINDS.includes(rule.kind)) throw bad(`kind must be one of ${FAULT_KINDS.join(', ')}`);
        if (typeof rule.path !== 'string' && typeof rule.pathPrefix !== 'string')
          throw bad('a fault needs path or pathPrefix');
        s.faults.push(rule);
        return [201, rule];
      }
    }
    if (path === '/__control/requests') {
      if (method === 'GET') return [200, s.requests];
      if (method === 'DELETE') {
        s.requests = [];
        return [200, []];
      }
    }
    throw new ControlError(404, `no control route ${method} ${path}`);
  }

  // ----- serving

  function takeFault(s, path) {
    const i = s.faults.findIndex((r) => (r.path !== undefined ? r.path === path : path.startsWith(r.pathPrefix)));
    if (i < 0) return null;
    const rule = s.faults[i];
    if (rule.times !== undefined && --rule.times <= 0) s.faults.splice(i, 1);
    return rule;
  }

  const wait = (ms) => new Promise((r) => setTimeout(r, ms));

  async function serve(req, res, s, space, url) {
    const path = url.pathname;
    let status = 200;
    let type = 'application/json';
    let body;
    const policy = /^\/v2\/channels\/([^/]+)\/policy\.json$/.exec(path);
    if (policy && CHANNELS.includes(policy[1])) body = documentFor(space, policy[1]);
    else if (s.files.has(path)) ({ body, type } = s.files.get(path));
    else [status, type, body] = [404, 'text/plain; charset=utf-8', Buffer.from('Not found\n')];
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      [status, type, body] = [405, 'text/plain; charset=utf-8', Buffer.from('Method not allowed\n')];
    }

    const rule = status === 200 ? takeFault(s, path) : null;
    const headers = { 'content-type': type, 'cache-control': 'no-store' };
    const finish = (code, bytes, { length = true } = {}) => {
      res.writeHead(code, length ? { ...headers, 'content-length': bytes.length } : headers);
      res.end(req.method === 'HEAD' ? undefined : bytes);
    };
    switch (rule?.kind) {
      case 'status': {
        const text = Buffer.from(typeof rule.body === 'string' ? rule.body : 'Injected failure\n');
        return finish(rule.status ?? 500, text);
      }
      case 'redirect':
        res.writeHead(rule.status ?? 302, {
          location: rule.location ?? `${originOf(space)}${path}?redirected=1`,
          'content-length': 0,
        });
        return res.end();
      case 'stall':
        // Headers and the first `afterBytes` bytes (none when not given) go
        // out; then nothing, for `ms` or until the client gives up.
        if (rule.afterBytes === undefined) {
          if (rule.ms === undefined) return undefined;
          await wait(rule.ms);
          return finish(status, body);
        }
        res.writeHead(status, { ...headers, 'content-length': body.length });
        res.write(body.subarray(0, rule.afterBytes));
        if (rule.ms === undefined) return undefined;
        await wait(rule.ms);
        return res.end(body.subarray(rule.afterBytes));
      case 'noLength':
        return finish(status, body, { length: false });
      case 'oversize': {
        const bigger = Buffer.concat([body, Buffer.alloc(rule.extraBytes ?? 1, 0x20)]);
        return finish(status, bigger, { length: rule.declare !== false });
      }
      case 'wrongDigest': {
        const changed = Buffer.from(body);
        changed[changed.length - 1] ^= 0xff;
        return finish(status, changed);
      }
      case 'cutoff':
        res.writeHead(status, { ...headers, 'content-length': body.length });
        res.write(body.subarray(0, Math.floor(body.length / 2)), () => res.socket?.destroy());
        return undefined;
      case 'throttle': {
        // The body in pieces of `chunkBytes` with `delayMs` between them, so
        // a download takes long enough to watch its progress.
        // Each piece leaves at once (no Nagle delay) and is handed to the
        // kernel before the pause starts.
        const piece = Math.max(1, rule.chunkBytes ?? 4096);
        res.socket?.setNoDelay(true);
        res.writeHead(status, { ...headers, 'content-length': body.length });
        for (let at = 0; at < body.length; at += piece) {
          if (res.destroyed) return undefined;
          await new Promise((done) => res.write(body.subarray(at, at + piece), done));
          if (at + piece < body.length) await wait(rule.delayMs ?? 50);
        }
        return res.end();
      }
      default:
        return finish(status, body);
    }
  }

  async function handleUpdate(req, res) {
    const url = new URL(req.url ?? '/', 'https://update.invalid');
    const hostName = String(req.headers.host ?? '')
      .replace(/:\d+$/, '')
      .toLowerCase();
    const space = hostName.endsWith(`.${domain}`) ? hostName.slice(0, -domain.length - 1) : '';
    if (!SPACE.test(space)) {
      res.writeHead(421, { 'content-type': 'text/plain; charset=utf-8' });
      return res.end(`Unknown host ${hostName}\n`);
    }
    const s = spaceState(space);
    s.requests.push({
      method: req.method,
      path: url.pathname,
      query: url.search.slice(1),
      headers: req.headers,
      at: clock(),
    });
    if (s.requests.length > LOG_LIMIT) s.requests.splice(0, s.requests.length - LOG_LIMIT);
    await serve(req, res, s, space, url);
    say(`${space}: ${req.method} ${url.pathname} ${res.statusCode}`);
  }

  function readBody(req) {
    return new Promise((resolve, reject) => {
      const chunks = [];
      let size = 0;
      req.on('data', (c) => {
        size += c.length;
        if (size > MAX_CONTROL_BODY) {
          reject(new ControlError(413, 'request body is too large'));
          req.destroy();
        } else chunks.push(c);
      });
      req.on('end', () => resolve(Buffer.concat(chunks)));
      req.on('error', reject);
    });
  }

  async function handleControl(req, res) {
    const url = new URL(req.url ?? '/', 'http://control.invalid');
    let status;
    let value;
    if (req.headers.origin !== undefined)
      [status, value] = [403, { message: 'control routes do not answer web pages' }];
    else {
      try {
        [status, value] = control(req.method, url.pathname, url.searchParams, await readBody(req));
      } catch (thrown) {
        let e = thrown;
        if (!(e instanceof ControlError)) {
          process.stderr.write(`update: ${req.method} ${url.pathname}: ${e.stack}\n`);
          e = new ControlError(500, e.message);
        }
        [status, value] = [e.status, { message: e.message }];
      }
    }
    const body = Buffer.from(JSON.stringify(value));
    res.writeHead(status, {
      'content-type': 'application/json',
      'content-length': body.length,
      'cache-control': 'no-store',
    });
    res.end(body);
  }

  const onError = (name) => (req, res) => (e) => {
    process.stderr.write(`update: ${name} ${req.method} ${req.url}: ${e.stack}\n`);
    if (!res.headersSent) {
      res.writeHead(500, { 'content-type': 'text/plain' });
      res.end('internal error');
    } else res.destroy();
  };
  // The service answers the names of its spaces (and the control routes
  // the loopback names), each with its own port.
  const server = https.createServer(
    { key: credentials.key, cert: credentials.cert },
    guardHost(
      (req, res) => handleUpdate(req, res).catch(onError('service')(req, res)),
      (name) => name.endsWith(`.${domain}`),
    ),
  );
  const controlServer = http.createServer(
    guardHost((req, res) => handleControl(req, res).catch(onError('control')(req, res))),
  );
  server.keepAliveTimeout = 5000;
  const listen = (srv, p) =>
    new Promise((resolve, reject) => {
      srv.once('error', reject);
      srv.listen(p, host, () => {
        srv.off('error', reject);
        resolve(srv.address().port);
      });
    });
  const stop = (srv) =>
    new Promise((resolve) => {
      if (!srv.listening) return resolve();
      srv.close(() => resolve());
      srv.closeAllConnections();
    });
  try {
    actualPort = await listen(server, port);
    const actualControl = await listen(controlServer, controlPort);
    spaceState(defaultSpace);
    return {
      url: originOf(defaultSpace),
      origin: originOf,
      port: actualPort,
      controlUrl: `http://${host}:${actualControl}`,
      controlPort: actualControl,
      ca: credentials.ca,
      close: async () => {
        await stop(server);
        await stop(controlServer);
      },
    };
  } catch (e) {
    await stop(server);
    await stop(controlServer);
    throw e;
  }
}

// The launcher's entry (devstack.mjs): the service on the profile's update
// port and its control routes on the control port.
export async function start({ config = CONFIG, host, port, controlPort, log, profile }) {
  const handle = await startUpdate({
    host,
    port,
    controlPort,
    publicHost: config.updateHost,
    log,
    quiet: profile !== 'run',
  });
  return {
    ...handle,
    origin: handle.url,
    readyUrl: `${handle.controlUrl}/__control/space`,
    caFile: join(CERT_DIR, 'ca.pem'),
  };
}

// Run on its own: `node update.mjs --profile run`.
if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const args = process.argv.slice(2);
  const i = args.indexOf('--profile');
  const ports = CONFIG[i >= 0 ? args[i + 1] : 'run'];
  const handle = await startUpdate({ port: ports.update, controlPort: ports.control });
  process.stdout.write(`update stand-in on ${handle.url}, control routes on ${handle.controlUrl}\n`);
  const stopAll = () => handle.close().then(() => process.exit(0));
  process.on('SIGTERM', stopAll);
  process.on('SIGINT', stopAll);
}
