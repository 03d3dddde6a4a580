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
import {
  byNameThenPath,
  compareText,
  containingDisplayFolder,
  containingFolder,
  placeFinder,
  searchText,
  type GroupPlace,
  type LibraryLayout,
  type LibraryRow,
  type SkillRow,
} from "./library-model";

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
  /** The name order again, as parallel arrays a keystroke walks without a lookup. */
  named: NameOrder;
}

/**
 * The name order as parallel arrays: each skill's search text, row and
 * folder group by its position in `byName`, and every group once with its
 * place in the order of the group labels.
 */
interface NameOrder {
  texts: string[];
  rows: SkillRow[];
  /** The group of each skill, as a position in `groups`. */
  groupOf: Int32Array;
  groups: { place: GroupPlace; rank: number }[];
  /** Positions in `byName` of the skills each recent query matched. */
  matches: Map<string, Int32Array>;
}

const indexes = new WeakMap<SkillScanResult, LibraryIndex>();

// A stable merge sort that stops after every run and every few hundred
// steps of a merge. Runs that are already in order (the scan comes sorted by
// its own rule, close to this one) are joined without comparing their items.
// A stop is where a slice may end: a collating comparison costs a few
// microseconds, so sorting a run of 128 or taking 512 merge steps stays
// within a slice, where larger steps overran it several times over.
const RUN = 128;
const STEPS = 512;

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
  const named = yield* nameOrder(byName, texts, places, rows);
  return { byName, texts, places, everyPath, scannedPaths, rows, named };
}

function* nameOrder(
  byName: SkillSummary[],
  texts: Map<SkillSummary, string>,
  places: Map<SkillSummary, GroupPlace>,
  rows: Map<SkillSummary, SkillRow>,
): Generator<void, NameOrder> {
  const named: NameOrder = {
    texts: new Array<string>(byName.length),
    rows: new Array<SkillRow>(byName.length),
    groupOf: new Int32Array(byName.length),
    groups: [],
    matches: new Map(),
  };
  const groupAt = new Map<string, number>();
  for (let i = 0; i < byName.length; i++) {
    const skill = byName[i];
    named.texts[i] = texts.get(skill) ?? "";
    named.rows[i] = rows.get(skill) ?? { type: "skill", key: `skill:${skill.path}`, skill };
    const place = places.get(skill) ?? { key: "", root: null };
    let group = groupAt.get(place.key);
    if (group === undefined) {
      group = named.groups.length;
      groupAt.set(place.key, group);
      named.groups.push({ place, rank: 0 });
    }
    named.groupOf[i] = group;
    if (i % RUN === RUN - 1) yield;
  }
  // Groups are shown in the order of their labels; groups whose labels
  // collate equal share a rank and keep the order in which the shown skills
  // meet them.
  const label = (group: number) => {
    const { place } = named.groups[group];
    return place.root ? place.root.path : place.key;
  };
  const byLabel = named.groups.map((_, group) => group).sort((a, b) => compareText(label(a), label(b)));
  for (let i = 0; i < byLabel.length; i++) {
    const same = i > 0 && compareText(label(byLabel[i - 1]), label(byLabel[i])) === 0;
    named.groups[byLabel[i]].rank = same ? named.groups[byLabel[i - 1]].rank : i;
  }
  return named;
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
  // The answer was just parsed in this task; the first slice waits for a
  // task of its own.
  await pageTurn();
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

// Recent queries keep their matches, so that a longer query only looks
// through what a shorter one found and deleting a letter finds its answer
// again at once.
const KEPT_QUERIES = 64;

function matchesOf(named: NameOrder, query: string): Int32Array {
  const kept = named.matches.get(query);
  if (kept) {
    // Used again: it moves to the back, away from the next eviction.
    named.matches.delete(query);
    named.matches.set(query, kept);
    return kept;
  }
  let from: Int32Array | null = null;
  let fromLength = -1;
  for (const [earlier, found] of named.matches) {
    if (earlier.length > fromLength && query.includes(earlier)) {
      from = found;
      fromLength = earlier.length;
    }
  }
  const texts = named.texts;
  const out: number[] = [];
  if (from) {
    for (let k = 0; k < from.length; k++) if (texts[from[k]].includes(query)) out.push(from[k]);
  } else {
    for (let i = 0; i < texts.length; i++) if (texts[i].includes(query)) out.push(i);
  }
  const found = Int32Array.from(out);
  if (named.matches.size >= KEPT_QUERIES) {
    const oldest = named.matches.keys().next().value;
    if (oldest !== undefined) named.matches.delete(oldest);
  }
  named.matches.set(query, found);
  return found;
}

export interface NameOrderOptions {
  /** The normalised query; empty shows every skill. */
  query: string;
  layout: LibraryLayout;
  collapsed: ReadonlySet<string>;
}

/**
 * The skills a query shows in the name order and the rows of the local tab
 * for them: what `filterSkills` and `buildRows` give for the name order, from
 * the index's parallel arrays and the matches of recent queries, so that a
 * keystroke costs a walk over the shown skills and little more.
 */
export function nameOrderRows(
  index: LibraryIndex,
  { query, layout, collapsed }: NameOrderOptions,
): { shown: SkillSummary[]; rows: LibraryRow[] } {
  const { named, byName } = index;
  const picked = query ? matchesOf(named, query) : null;
  const count = picked ? picked.length : byName.length;
  const at = picked ? (k: number) => picked[k] : (k: number) => k;
  const shown = new Array<SkillSummary>(count);
  for (let k = 0; k < count; k++) shown[k] = byName[at(k)];
  if (layout === "list") {
    const rows = new Array<LibraryRow>(count);
    for (let k = 0; k < count; k++) rows[k] = named.rows[at(k)];
    return { shown, rows };
  }
  // The shown skills of each group, and the groups in the order the shown
  // skills meet them.
  const members = new Map<number, number[]>();
  const met: number[] = [];
  for (let k = 0; k < count; k++) {
    const i = at(k);
    const group = named.groupOf[i];
    let list = members.get(group);
    if (!list) {
      members.set(group, (list = []));
      met.push(group);
    }
    list.push(i);
  }
  met.sort((a, b) => named.groups[a].rank - named.groups[b].rank);
  const rows: LibraryRow[] = [];
  for (const group of met) {
    const { key, root } = named.groups[group].place;
    const list = members.get(group) ?? [];
    const first = byName[list[0]];
    const folded = collapsed.has(key) && query === "";
    rows.push({
      type: "group",
      key: `group:${key}`,
      groupKey: key,
      labelPath: root?.path ?? containingDisplayFolder(first),
      folderPath: root?.absolutePath ?? containingFolder(first.path),
      skillPaths: index.everyPath.get(key) ?? [],
      count: list.length,
      collapsed: folded,
    });
    if (!folded) for (const i of list) rows.push(named.rows[i]);
  }
  return { shown, rows };
}
