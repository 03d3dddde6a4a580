// The package form of a skill, computed exactly as the application computes
// it: files in package order (paths compared by UTF-16 code units, which is
// how JavaScript compares strings), and one SHA-256 over every file's path
// bytes, a zero byte and its content. A digest that differs from the
// application's would make every install from the stand-in fail.
import { createHash } from 'node:crypto';

export const INSTALL_TARGETS = ['agents', 'claude', 'codebuddy', 'workbuddy'];
const RESERVED = /^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])$/;

// 1 to 64 bytes of a-z, 0-9 and '-', no '-' at either end, no "--", and not
// a reserved device name: the rule for skill keys and folder names.
export function portableName(name) {
  return (
    typeof name === 'string' &&
    name.length >= 1 &&
    name.length <= 64 &&
    /^[a-z0-9-]+$/.test(name) &&
    !name.startsWith('-') &&
    !name.endsWith('-') &&
    !name.includes('--') &&
    !RESERVED.test(name.toUpperCase())
  );
}

// Sorts { path, bytes } entries into package order (a copy).
export function sortPackageFiles(files) {
  return [...files].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
}

// Lower-case hexadecimal SHA-256 of decoded files ({ path, bytes: Buffer }).
export function packageDigest(files) {
  const hash = createHash('sha256');
  for (const f of sortPackageFiles(files)) {
    hash.update(Buffer.from(f.path, 'utf8'));
    hash.update(Buffer.from([0]));
    hash.update(f.bytes);
  }
  return hash.digest('hex');
}

// Wire form: [{ path, dataBase64 }] in package order.
export function encodeFiles(files) {
  return sortPackageFiles(files).map((f) => ({ path: f.path, dataBase64: Buffer.from(f.bytes).toString('base64') }));
}

const STRICT_BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

function safePath(path) {
  if (typeof path !== 'string' || path === '' || path.length > 1024 || path.includes('\0') || path.includes('\\'))
    return false;
  if (path.startsWith('/')) return false;
  return path.split('/').every((c) => c !== '' && c !== '.' && c !== '..' && Buffer.byteLength(c) <= 255);
}

// Checks an upload body ({ name, description, installTarget, files, sha256 })
// for the skill key of its path. Returns { files (decoded), sha256 } or
// throws an Error whose message is the service's answer text.
export function decodeUpload(body, key) {
  if (!portableName(key)) throw new Error('Skill key is not a portable name');
  if (typeof body !== 'object' || body === null || Array.isArray(body))
    throw new Error('request body must be a JSON object');
  for (const k of ['name', 'description', 'sha256']) {
    if (typeof body[k] !== 'string') throw new Error(`${k} must be a string`);
  }
  if (body.name !== key) throw new Error('name must equal the skill key of the path');
  if (body.description.trim() === '') throw new Error('description must not be empty');
  if (!INSTALL_TARGETS.includes(body.installTarget)) throw new Error('installTarget is invalid');
  if (!Array.isArray(body.files) || body.files.length < 1 || body.files.length > 1000) {
    throw new Error('files must hold 1 to 1000 entries');
  }
  const seen = new Set();
  const files = body.files.map((f) => {
    if (typeof f !== 'object' || f === null || !safePath(f.path) || typeof f.dataBase64 !== 'string') {
      throw new Error(`file entry is invalid: ${f?.path ?? ''}`);
    }
    if (seen.has(f.path.toLowerCase())) throw new Error(`duplicate path: ${f.path}`);
    seen.add(f.path.toLowerCase());
    if (!STRICT_BASE64.test(f.dataBase64)) throw new Error(`invalid base64: ${f.path}`);
    return { path: f.path, bytes: Buffer.from(f.dataBase64, 'base64') };
  });
  if (!files.some((f) => f.path === 'SKILL.md')) throw new Error('package is missing SKILL.md');
  const sha256 = packageDigest(files);
  if (body.sha256.toLowerCase() !== sha256) throw new Error('sha256 does not match the files');
  return { files, sha256 };
}
