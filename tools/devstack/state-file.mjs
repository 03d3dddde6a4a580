// Keeps a stand-in's state in a folder of its own, so `make run` remembers
// its world across runs: one JSON file per stand-in (`<name>.json`) and,
// for the cloud, package bodies beside it (`<name>-packages/<sha256>.json`).
// Every write goes to a temporary file that is flushed and then renamed
// over the old one, so a stand-in killed at any moment leaves either the
// old state or the new one. A state file that cannot be read (damaged, or
// from an older layout) is moved aside with a line in the log, and the
// stand-in starts from its seed; it never refuses to start.
//
// File names come from the stand-in's own name and from digests it checked
// itself, never from request input.
import { closeSync, existsSync, fsyncSync, mkdirSync, openSync, readFileSync, renameSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';

const DIGEST = /^[0-9a-f]{64}$/;
const NAME = /^[a-z][a-z0-9-]*$/;

// The folder that `make run` keeps its world in: the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state) under norvelta-devstack/<profile>.
export function defaultStateFolder(profile, env = process.env) {
  const base = env.XDG_STATE_HOME?.startsWith('/') ? env.XDG_STATE_HOME : join(env.HOME ?? '/tmp', '.local', 'state');
  return join(base, 'norvelta-devstack', profile);
}

// Writes `data` to `file` whole or not at all: a temporary file beside it,
// flushed, renamed over it, and the folder flushed so the rename lasts.
export function writeFileAtomic(file, data) {
  const dir = join(file, '..');
  const temp = `${file}.${process.pid}.tmp`;
  const fd = openSync(temp, 'w', 0o600);
  try {
    const bytes = Buffer.from(data);
    for (let at = 0; at < bytes.length;) at += writeSync(fd, bytes, at);
    fsyncSync(fd);
  } finally {
    closeSync(fd);
  }
  renameSync(temp, file);
  const dirFd = openSync(dir, 'r');
  try {
    fsyncSync(dirFd);
  } finally {
    closeSync(dirFd);
  }
}

// Forgets the state of the stand-ins `names` in `dir` (the folder itself and
// anything else in it stay).
export function forgetState(dir, names) {
  for (const name of names) {
    if (!NAME.test(name)) throw new Error(`invalid stand-in name: ${name}`);
    rmSync(join(dir, `${name}.json`), { force: true });
    rmSync(join(dir, `${name}-packages`), { recursive: true, force: true });
  }
}

// The state of stand-in `name` in `dir`. `layout` is the number of the
// file's layout; a file of another layout counts as unreadable.
export function stateFile(dir, name, { layout, log = (line) => process.stderr.write(`${line}\n`) }) {
  if (!NAME.test(name)) throw new Error(`invalid stand-in name: ${name}`);
  const file = join(dir, `${name}.json`);
  const packages = join(dir, `${name}-packages`);
  let written = null;
  mkdirSync(dir, { recursive: true, mode: 0o700 });

  const packageFile = (sha256) => {
    if (!DIGEST.test(sha256)) throw new Error(`invalid package digest: ${sha256}`);
    return join(packages, `${sha256}.json`);
  };

  return {
    file,

    // Answers `restore(record)` for the stored record, or null when there is
    // none or it cannot be read; `restore` throws on a record it cannot use.
    load(restore) {
      let text;
      try {
        text = readFileSync(file, 'utf8');
      } catch (e) {
        if (e.code === 'ENOENT') return null;
        throw e;
      }
      try {
        const record = JSON.parse(text);
        if (record?.layout !== layout) {
          throw new Error(`layout ${JSON.stringify(record?.layout ?? null)} is not the current layout ${layout}`);
        }
        const state = restore(record);
        written = text;
        return state;
      } catch (e) {
        const stamp = new Date().toISOString().replace(/[:.]/g, '-');
        let aside = `${file}.unreadable-${stamp}`;
        for (let n = 2; existsSync(aside); n++) aside = `${file}.unreadable-${stamp}-${n}`;
        renameSync(file, aside);
        log(`state file ${file} cannot be read (${e.message}); kept as ${aside}, starting from the demo world`);
        return null;
      }
    },

    // Stores `record` (with the layout number) unless it equals what is
    // stored already.
    save(record) {
      const text = JSON.stringify({ layout, ...record });
      if (text === written) return;
      writeFileAtomic(file, text);
      written = text;
    },

    // Package bodies by digest.
    savePackage(sha256, body) {
      mkdirSync(packages, { recursive: true, mode: 0o700 });
      writeFileAtomic(packageFile(sha256), JSON.stringify(body));
    },
    loadPackage: (sha256) => JSON.parse(readFileSync(packageFile(sha256), 'utf8')),
  };
}
