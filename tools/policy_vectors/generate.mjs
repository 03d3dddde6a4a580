// Generates the golden vectors of the update policy: a test signing key, the
// canonical text (RFC 8785) of a few payloads and their Ed25519 signatures,
// made with Node's crypto and the `canonicalize` package, an implementation
// independent of ours. The key comes from a fixed seed, so running this again
// reproduces the committed file byte for byte.
//
//   npm ci && npm run generate
//
// Writes tests/desktop_update/fixtures/policy_vectors.json.
import { createHash, createPrivateKey, createPublicKey, sign } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const canonicalize = require('canonicalize');

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'tests', 'desktop_update', 'fixtures', 'policy_vectors.json');

// PKCS #8 wrapping of a raw Ed25519 seed (RFC 8410).
const seed = createHash('sha256').update('norvelta test policy signing key').digest();
const pkcs8 = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
const privateKey = createPrivateKey({ key: pkcs8, format: 'der', type: 'pkcs8' });
const publicKey = createPublicKey(privateKey);
const keyId = 'norvelta-test-policy-key-1';

const sha = (text) => createHash('sha256').update(text).digest('hex');

function artifact(os, format, fileName, version, size) {
  return {
    version,
    format,
    fileName,
    downloadUrl: `https://updates.example.test/releases/${os}/v${version}/${fileName}`,
    sha256: sha(fileName),
    size,
  };
}

function payload(overrides = {}) {
  const version = overrides.latestVersion ?? '0.2.4';
  return {
    schemaVersion: 2,
    channel: 'stable',
    issuedAt: '2026-12-01T00:00:00.000Z',
    expiresAt: '2027-01-01T00:00:00.000Z',
    shell: {
      latestVersion: version,
      minimumVersion: '0.2.0',
      revokedVersions: ['0.2.1', '0.2.2'],
      enforcement: 'optional',
      releaseNotes: 'Faster start.',
      artifacts: overrides.artifacts ?? {
        'darwin-universal': artifact('macos', 'dmg', `Norvelta-${version}.dmg`, version, 104857600),
        'linux-x64': artifact('linux', 'appimage', `Norvelta-${version}-x86_64.AppImage`, version, 98765432),
        'win32-x64': artifact('windows', 'iso', `Norvelta-${version}.iso`, version, 123456789),
      },
    },
    web: {
      latestSequence: 42,
      minimumSequence: 7,
      enforcement: 'required',
      releaseId: 'web-42-abcdef0',
      releaseNotes: overrides.webNotes ?? 'New skill editor.',
      downloadUrl: 'https://updates.example.test/releases/web/web-42-abcdef0/bundle.zip',
      sha256: sha('bundle'),
      compressedSize: 1048576,
    },
  };
}

// Every C0 control, DEL, quotes, a backslash, a slash, line and paragraph
// separators, non-ASCII and a character outside the Basic Multilingual Plane.
let controls = '';
for (let c = 0; c < 0x20; c++) controls += String.fromCharCode(c);
const notes = `${controls}\u007f"\\/ \u2028\u2029 é 漢 \u{1F680} \uFFFF end`;

const cases = [
  { name: 'valid policy', payload: payload() },
  { name: 'control characters and non-ASCII text in release notes', payload: payload({ webNotes: notes }) },
  {
    // U+E000 and U+FFFD sort before U+1F680 by UTF-8 bytes but after it by
    // UTF-16 code units, which is the order RFC 8785 requires.
    name: 'non-ASCII and non-BMP artifacts keys',
    payload: payload({
      artifacts: {
        '\u{1F680}-x': artifact('linux', 'appimage', 'a.AppImage', '0.2.4', 1),
        '\uE000-x': artifact('linux', 'appimage', 'b.AppImage', '0.2.4', 2),
        '\uFFFD': artifact('linux', 'appimage', 'c.AppImage', '0.2.4', 3),
        'é': artifact('linux', 'appimage', 'd.AppImage', '0.2.4', 4),
        'Z': artifact('linux', 'appimage', 'e.AppImage', '0.2.4', 5),
        'linux-x64': artifact('linux', 'appimage', 'f.AppImage', '0.2.4', 6),
      },
    }),
  },
];

const vectors = {
  keyId,
  publicKey: publicKey.export({ format: 'der', type: 'spki' }).toString('base64'),
  privateKeyPem: privateKey.export({ format: 'pem', type: 'pkcs8' }),
  cases: cases.map(({ name, payload }) => {
    const canonical = canonicalize(payload);
    const signature = sign(null, Buffer.from(canonical, 'utf8'), privateKey).toString('base64');
    // The document as a service might send it: indented, members of the
    // envelope in another order.
    const document = JSON.stringify({ signature, payload, keyId }, null, 2);
    return { name, document, canonical, signature };
  }),
};

writeFileSync(out, JSON.stringify(vectors, null, 2) + '\n');
console.log(`wrote ${out}`);
