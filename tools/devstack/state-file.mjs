// Keeps a stand-in's state in a folder of its own, so `make run` remembers
// its world across runs. A stand-in's state is an image of named documents
// (replaced whole) and named lists (only appended to):
//   <name>.json          the image at the last compaction, with a journal id;
//   <name>.journal       after a first line naming that id, one line per
//                        answer that changed something: the documents it
//                        replaced and the items it appended;
//   <name>-packages/     package bodies by digest (the cloud's).
// A commit appends its line and its answer waits until the line is flushed,
// so a stand-in killed at any moment loses nothing it answered; a line cut
// short by the kill was never answered and is dropped. Lines written while
// one flush runs share the next one, so answers given at the same time do
// not queue behind one flush each. A compaction writes the
// whole image to a temporary file, flushes it and renames it over the old
// one, then starts a new journal the same way; a journal whose id is not
// the image's was folded into it already. A state that cannot be read
// (damaged, or from an older layout) is moved aside with a line in the log,
// and the stand-in starts from its seed; it never refuses to start.
//
// File names come from the stand-in's own name and from digests it checked
// itself, never from request input.
import { randomBytes } from 'node:crypto';
import {
  chmodSync,
  closeSync,
  existsSync,
  fdatasync,
  fdatasyncSync,
  fstatSync,
  fsyncSync,
  lstatSync,
  mkdirSync,
  openSync,
  readFileSync,
  renameSync,
  rmSync,
  writeSync,
} from 'node:fs';
import { join } from 'node:path';

const DIGEST = /^[0-9a-f]{64}$/;
const NAME = /^[a-z][a-z0-9-]*$/;
// A journal longer than this (and than the image) is folded into the image.
const JOURNAL_LIMIT = 4 * 1024 * 1024;

// The folder that `make run` keeps its world in: the user's state folder
// ($XDG_STATE_HOME, else ~/.local/state) under norvelta-devstack/<profile>.
export function defaultStateFolder(profile, env = process.env) {
  const base = env.XDG_STATE_HOME?.startsWith('/') ? env.XDG_STATE_HOME : join(env.HOME ?? '/tmp', '.local', 'state');
  return join(base, 'norvelta-devstack', profile);
}

// Makes `dir` (and its parents) when missing and keeps it to its owner: the
// state holds session tokens, the provider's signing key and every user's
// data, so a folder left readable by others (made by hand, or by an older
// version) is tightened to 0700 before anything is kept in it.
export function privateFolder(dir) {
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const stat = lstatSync(dir);
  if (!stat.isDirectory()) throw new Error(`the state folder ${dir} is not a folder`);
  if ((stat.mode & 0o077) !== 0) chmodSync(dir, stat.mode & 0o700);
}

function writeAll(fd, text) {
  const bytes = Buffer.from(text);
  for (let at = 0; at < bytes.length;) at += writeSync(fd, bytes, at);
}

// Writes `data` to `file` whole or not at all: a temporary file beside it,
// flushed, renamed over it, and the folder flushed so the rename lasts.
export function writeFileAtomic(file, data) {
  const dir = join(file, '..');
  const temp = `${file}.${process.pid}.tmp`;
  const fd = openSync(temp, 'w', 0o600);
  try {
    writeAll(fd, data);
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
    rmSync(join(dir, `${name}.journal`), { force: true });
    rmSync(join(dir, `${name}-packages`), { recursive: true, force: true });
  }
}

// Reads the image of `file` and replays `journal` over it. Throws when the
// image cannot be used.
function readImage(file, journal, layout) {
  const stored = JSON.parse(readFileSync(file, 'utf8'));
  if (stored?.layout !== layout) {
    throw new Error(`layout ${JSON.stringify(stored?.layout ?? null)} is not the current layout ${layout}`);
  }
  const { docs, lists } = stored;
  if (typeof docs !== 'object' || docs === null || typeof lists !== 'object' || lists === null)
    throw new Error('the image is incomplete');
  let lines = [];
  try {
    lines = readFileSync(journal, 'utf8').split('\n');
  } catch (e) {
    if (e.code !== 'ENOENT') throw e;
  }
  let header;
  try {
    header = JSON.parse(lines[0]);
  } catch {
    header = null;
  }
  if (header?.journal !== stored.journal) return { docs, lists };
  for (const [i, line] of lines.entries()) {
    if (i === 0 || line === '') continue;
    let entry;
    try {
      entry = JSON.parse(line);
    } catch (e) {
      // Only the last line can be cut short by a kill.
      if (i === lines.length - 1) break;
      throw new Error(`journal line ${i + 1} is damaged`);
    }
    for (const [key, value] of Object.entries(entry.set ?? {})) {
      if (value === null) delete docs[key];
      else docs[key] = value;
    }
    for (const [key, items] of Object.entries(entry.push ?? {})) lists[key] = [...(lists[key] ?? []), ...items];
  }
  return { docs, lists };
}

// The state of stand-in `name` in `dir`. `layout` is the number of the
// layout; a state of another layout counts as unreadable. `image()` answers
// the stand-in's whole state as { docs: {key: value}, lists: {key: array} }.
export function stateFile(dir, name, { layout, image, log = (line) => process.stderr.write(`${line}\n`) }) {
  if (!NAME.test(name)) throw new Error(`invalid stand-in name: ${name}`);
  const file = join(dir, `${name}.json`);
  const journal = join(dir, `${name}.journal`);
  const packages = join(dir, `${name}-packages`);
  // What the files hold: each document's text and each list's length.
  let docTexts = new Map();
  let listLengths = new Map();
  let journalFd = null;
  let imageBytes = 0;
  // Group flush: the commits waiting for the next flush, whether one runs,
  // and a journal replaced while its flush ran (closed once it ends).
  let waiting = [];
  let flushing = false;
  let retired = null;
  privateFolder(dir);

  // Takes the commits waiting so far; `settle` answers them once their
  // lines are flushed, or with the error that kept them from it.
  const takeWaiting = () => {
    const batch = waiting;
    waiting = [];
    return batch;
  };
  const settle = (batch, error = null) => {
    for (const { resolve, reject } of batch) {
      if (error) reject(error);
      else resolve();
    }
  };

  const flushNext = () => {
    if (flushing || waiting.length === 0 || journalFd === null) return;
    const batch = takeWaiting();
    flushing = true;
    fdatasync(journalFd, (error) => {
      flushing = false;
      if (retired !== null) closeSync(retired);
      retired = null;
      settle(batch, error);
      flushNext();
    });
  };

  const closeJournal = () => {
    if (journalFd === null) return;
    if (flushing) retired = journalFd;
    else closeSync(journalFd);
    journalFd = null;
  };

  const packageFile = (sha256) => {
    if (!DIGEST.test(sha256)) throw new Error(`invalid package digest: ${sha256}`);
    return join(packages, `${sha256}.json`);
  };

  const setAside = (path, reason) => {
    const stamp = new Date().toISOString().replace(/[:.]/g, '-');
    let aside = `${path}.unreadable-${stamp}`;
    for (let n = 2; existsSync(aside); n++) aside = `${path}.unreadable-${stamp}-${n}`;
    renameSync(path, aside);
    log(`state file ${path} cannot be read (${reason}); kept as ${aside}, starting from the demo world`);
  };

  const store = {
    file,

    // Answers `restore(image)` for the stored image, or null when there is
    // none or it cannot be read; `restore` throws on an image it cannot use.
    load(restore) {
      if (!existsSync(file)) return null;
      try {
        return restore(readImage(file, journal, layout));
      } catch (e) {
        setAside(file, e.message);
        if (existsSync(journal)) setAside(journal, 'its image was set aside');
        return null;
      }
    },

    // Writes the whole image and starts a new journal.
    compact() {
      const { docs, lists } = image();
      const id = randomBytes(12).toString('hex');
      const text = JSON.stringify({ layout, journal: id, docs, lists });
      writeFileAtomic(file, text);
      closeJournal();
      writeFileAtomic(journal, `${JSON.stringify({ journal: id })}\n`);
      journalFd = openSync(journal, 'a');
      imageBytes = text.length;
      docTexts = new Map(Object.entries(docs).map(([key, value]) => [key, JSON.stringify(value)]));
      listLengths = new Map(Object.entries(lists).map(([key, items]) => [key, items.length]));
      // The flushed image holds every line still waiting for a flush.
      settle(takeWaiting());
    },

    // Journals what changed among `docs` (a value of null or undefined: the
    // document is gone) and the items appended to `lists` since the last
    // commit. Nothing is written when nothing changed. Resolves once what
    // it wrote is flushed; answer only then.
    async commit({ docs = {}, lists = {} }) {
      const set = {};
      const push = {};
      const texts = [];
      for (const [key, value] of Object.entries(docs)) {
        const text = value === undefined || value === null ? null : JSON.stringify(value);
        if (text === (docTexts.get(key) ?? null)) continue;
        set[key] = value ?? null;
        texts.push([key, text]);
      }
      for (const [key, items] of Object.entries(lists)) {
        const from = listLengths.get(key) ?? 0;
        // A list starts again only on a reset: the whole image is written.
        if (items.length < from) return store.compact();
        if (items.length > from) push[key] = items.slice(from);
      }
      if (texts.length === 0 && Object.keys(push).length === 0) return;
      if (journalFd === null) store.compact();
      writeAll(journalFd, `${JSON.stringify({ set, push })}\n`);
      for (const [key, text] of texts) {
        if (text === null) docTexts.delete(key);
        else docTexts.set(key, text);
      }
      for (const [key, items] of Object.entries(push)) listLengths.set(key, (listLengths.get(key) ?? 0) + items.length);
      if (fstatSync(journalFd).size > Math.max(JOURNAL_LIMIT, imageBytes)) return store.compact();
      await new Promise((resolve, reject) => {
        waiting.push({ resolve, reject });
        flushNext();
      });
    },

    // Lines still waiting for a flush are flushed now, so that none is left
    // to a journal that is gone.
    close() {
      if (journalFd !== null && waiting.length > 0) {
        const batch = takeWaiting();
        let failure = null;
        try {
          fdatasyncSync(journalFd);
        } catch (e) {
          failure = e;
        }
        settle(batch, failure);
      }
      closeJournal();
    },

    // Package bodies by digest.
    savePackage(sha256, body) {
      mkdirSync(packages, { recursive: true, mode: 0o700 });
      writeFileAtomic(packageFile(sha256), JSON.stringify(body));
    },
    loadPackage: (sha256) => JSON.parse(readFileSync(packageFile(sha256), 'utf8')),
  };
  return store;
}
