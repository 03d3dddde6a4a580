// What the library view derives from one scan result before it can show a
// row: the name order, each skill's search text, the folder group each skill
// falls in and the paths of every group. A scan of ten thousand skills takes
// tens of milliseconds to derive, so it is done once per scan result and
// kept with it: showing the library again, or typing a search, reuses it.
//
// The data layer prepares it in small slices while a new scan result is on
// its way to the view (`prepareLibraryIndex`), so that the page keeps
// answering input and painting frames in the meantime; a view that meets a
// result nobody prepared (tests, or any caller outside the data layer)
// derives it at once, with the same code.
import type { SkillScanResult, SkillSummary } from "@/lib/types";
import { byNameThenPath, placeFinder, searchText, type GroupPlace, type SkillRow } from "./library-model";

export interface LibraryIndex {
  /** Every scanned skill in the name order (equal names by path). */
  byName: SkillSummary[];
  /** Each scanned skill's search text. */
  texts: Map<SkillSummary, string>;
  /** Each scanned skill's folder group. */
  places: Map<SkillSummary, GroupPlace>;
  /** The paths of every scanned skill by group key, in scan order. */
  everyPath: Map<string, string[]>;
  /** The path of every scanned skill. */
  scannedPaths: Set<string>;
  /** Each scanned skill's row of the virtual list, made once. */
  rows: Map<SkillSummary, SkillRow>;
}

const indexes = new WeakMap<SkillScanResult, LibraryIndex>();

// A stable merge sort that stops after every run and every few thousand
// steps of a merge. Runs that are already in order (the scan comes sorted by
// its own rule, close to this one) are joined without comparing their items.
const RUN = 512;
const STEPS = 2048;

function* merge<T>(a: T[], b: T[], compare: (x: T, y: T) => number): Generator<void, T[]> {
  if (a.length === 0 || b.length === 0 || compare(a[a.length - 1], b[0]) <= 0) return a.concat(b);
  const out: T[] = new Array(a.length + b.length);
  let i = 0;
  let j = 0;
  let k = 0;
  while (i < a.length && j < b.length) {
    // Ties take the left item, which keeps the sort stable.
    out[k++] = compare(b[j], a[i]) < 0 ? b[j++] : a[i++];
    if (k % STEPS === 0) yield;
  }
  while (i < a.length) out[k++] = a[i++];
  while (j < b.length) out[k++] = b[j++];
  return out;
}

function* sortInSlices<T>(items: readonly T[], compare: (x: T, y: T) => number): Generator<void, T[]> {
  let runs: T[][] = [];
  for (let start = 0; start < items.length; start += RUN) {
    runs.push(items.slice(start, start + RUN).sort(compare));
    yield;
  }
  while (runs.length > 1) {
    const next: T[][] = [];
    for (let i = 0; i < runs.length; i += 2) {
      next.push(i + 1 < runs.length ? yield* merge(runs[i], runs[i + 1], compare) : runs[i]);
    }
    runs = next;
  }
  return runs[0] ?? [];
}

function* buildIndex(scan: SkillScanResult): Generator<void, LibraryIndex> {
  const skills = scan.skills;
  const texts = new Map<SkillSummary, string>();
  const places = new Map<SkillSummary, GroupPlace>();
  const everyPath = new Map<string, string[]>();
  const scannedPaths = new Set<string>();
  const rows = new Map<SkillSummary, SkillRow>();
  const place = placeFinder(scan.roots);
  for (let i = 0; i < skills.length; i++) {
    const skill = skills[i];
    texts.set(skill, searchText(skill));
    const found = place(skill);
    places.set(skill, found);
    let paths = everyPath.get(found.key);
    if (!paths) everyPath.set(found.key, (paths = []));
    paths.push(skill.path);
    scannedPaths.add(skill.path);
    rows.set(skill, { type: "skill", key: `skill:${skill.path}`, skill });
    if (i % RUN === RUN - 1) yield;
  }
  const byName = yield* sortInSlices(skills, byNameThenPath);
  return { byName, texts, places, everyPath, scannedPaths, rows };
}

/** The index of a scan result, derived now unless it was prepared before. */
export function libraryIndex(scan: SkillScanResult): LibraryIndex {
  let index = indexes.get(scan);
  if (!index) {
    const steps = buildIndex(scan);
    let step = steps.next();
    while (!step.done) step = steps.next();
    index = step.value;
    indexes.set(scan, index);
  }
  return index;
}

// A slice may run this long before the page gets its turn again.
const SLICE_MS = 8;

function pageTurn(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

/**
 * Derives the index of a scan result in slices of a few milliseconds, giving
 * the page its turn between them. Resolves once the index is kept.
 */
export async function prepareLibraryIndex(scan: SkillScanResult): Promise<void> {
  if (indexes.has(scan)) return;
  const steps = buildIndex(scan);
  let sliceStart = performance.now();
  for (let step = steps.next(); ; step = steps.next()) {
    if (step.done) {
      indexes.set(scan, step.value);
      return;
    }
    if (performance.now() - sliceStart >= SLICE_MS) {
      await pageTurn();
      sliceStart = performance.now();
    }
  }
}
