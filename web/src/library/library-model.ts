// Pure helpers of the library view: the recent-open history, folder paths,
// matching a skill to an install target, sorting, grouping by skill root and
// the rows of the virtual list.
import type { InstallTarget, SkillRoot, SkillSummary } from "@/lib/types";

export const RECENT_OPENS_KEY = "norvelta.recent-skill-opens.v1";

export type RecentOpens = Record<string, number>;
export type LibrarySort = "name" | "recentlyAdded" | "recentlyOpened";
export type LibraryLayout = "folders" | "list";

/** Reads the stored history; anything unreadable gives an empty history. */
export function readRecentOpens(storage: Storage | null | undefined): RecentOpens {
  if (!storage) return {};
  try {
    const parsed: unknown = JSON.parse(storage.getItem(RECENT_OPENS_KEY) ?? "{}");
    if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return {};
    const opens: RecentOpens = {};
    for (const [path, time] of Object.entries(parsed)) {
      if (typeof time === "number" && Number.isFinite(time)) opens[path] = time;
    }
    return opens;
  } catch {
    return {};
  }
}

/** Stores the history; a full or blocked storage only loses the history. */
export function writeRecentOpens(storage: Storage | null | undefined, opens: RecentOpens): void {
  if (!storage) return;
  try {
    storage.setItem(RECENT_OPENS_KEY, JSON.stringify(opens));
  } catch {
    // See above.
  }
}

const SKILL_FILE_TAIL = /\/[^/]+\/SKILL\.md$/;

/** The folder that holds a skill's folder, for a SKILL.md path. */
export function containingFolder(path: string): string {
  return SKILL_FILE_TAIL.test(path) ? path.replace(SKILL_FILE_TAIL, "") : path;
}

export function containingDisplayFolder(skill: Pick<SkillSummary, "displayPath">): string {
  return containingFolder(skill.displayPath);
}

export function skillMatchesTarget(skill: Pick<SkillSummary, "sources">, target: InstallTarget): boolean {
  if (target === "agents") {
    return skill.sources.some((source) => source === "agents" || source === "cursor" || source === "codexLegacy");
  }
  return skill.sources.includes(target);
}

// Collators of the web view's default locale (not the interface language).
const nameCollator = new Intl.Collator(undefined, { sensitivity: "base" });
const textCollator = new Intl.Collator();

export function compareNames(a: string, b: string): number {
  return nameCollator.compare(a, b);
}

export function compareText(a: string, b: string): number {
  return textCollator.compare(a, b);
}

/** The name order: names at base sensitivity, equal names by path. */
export function byNameThenPath(a: SkillSummary, b: SkillSummary): number {
  return compareNames(a.name, b.name) || compareText(a.path, b.path);
}

/** A new list in the chosen order; Array.prototype.sort is stable. */
export function sortSkills(skills: readonly SkillSummary[], sort: LibrarySort, opens: RecentOpens): SkillSummary[] {
  const sorted = [...skills];
  if (sort === "name") return sorted.sort(byNameThenPath);
  if (sort === "recentlyAdded") {
    return sorted.sort((a, b) => (b.addedAt ?? 0) - (a.addedAt ?? 0) || byNameThenPath(a, b));
  }
  return sorted.sort((a, b) => (opens[b.path] ?? 0) - (opens[a.path] ?? 0) || byNameThenPath(a, b));
}

export interface SkillGroup {
  key: string;
  root: SkillRoot | null;
  skills: SkillSummary[];
}

function groupLabel(group: SkillGroup): string {
  return group.root ? group.root.path : group.key;
}

/** The folder group a skill falls in: its key and root (none outside every root). */
export interface GroupPlace {
  key: string;
  root: SkillRoot | null;
}

/**
 * The place finder for a set of roots: the innermost existing root whose
 * display path holds the skill, else the skill's own containing folder.
 */
export function placeFinder(roots: readonly SkillRoot[]): (skill: SkillSummary) => GroupPlace {
  const candidates = roots
    .filter((root) => root.exists)
    .map((root, index) => ({ root, index }))
    .sort((a, b) => b.root.path.length - a.root.path.length || a.index - b.index)
    .map(({ root }) => ({
      root,
      file: `${root.path}/SKILL.md`,
      prefix: `${root.path}/`,
      key: `${root.source}:${root.path}`,
    }));
  return (skill) => {
    const path = skill.displayPath;
    for (const candidate of candidates) {
      if (path === candidate.file || path.startsWith(candidate.prefix))
        return { key: candidate.key, root: candidate.root };
    }
    return { key: `other:${containingDisplayFolder(skill)}`, root: null };
  };
}

/**
 * Groups skills by the innermost existing root that holds them. `place`
 * may answer from places found before for the same roots.
 */
export function groupSkillsByRoot(
  skills: readonly SkillSummary[],
  roots: readonly SkillRoot[],
  place: (skill: SkillSummary) => GroupPlace = placeFinder(roots),
): SkillGroup[] {
  const groups = new Map<string, SkillGroup>();
  for (const skill of skills) {
    const { key, root } = place(skill);
    let group = groups.get(key);
    if (!group) {
      group = { key, root, skills: [] };
      groups.set(key, group);
    }
    group.skills.push(skill);
  }
  return [...groups.values()].sort((a, b) => compareText(groupLabel(a), groupLabel(b)));
}

export interface GroupRow {
  type: "group";
  key: string;
  groupKey: string;
  labelPath: string;
  folderPath: string;
  skillPaths: string[];
  count: number;
  collapsed: boolean;
}

export interface SkillRow {
  type: "skill";
  key: string;
  skill: SkillSummary;
}

export type LibraryRow = GroupRow | SkillRow;

// Lower-casing by the rules of the web view's locale. Only Lithuanian,
// Turkish and Azeri have case mappings of their own, and each of them maps
// one of these three letters differently from the plain mapping; in every
// other locale the plain mapping is the same and about three times faster.
const localeLowerCase: (text: string) => string =
  "I\u0130\u00cc".toLocaleLowerCase() === "I\u0130\u00cc".toLowerCase()
    ? (text) => text.toLowerCase()
    : (text) => text.toLocaleLowerCase();

/** The text a search looks into, lower-cased once per scan. */
export function searchText(skill: SkillSummary): string {
  return localeLowerCase([skill.skillKey, skill.name, skill.description, skill.displayPath].join("\n"));
}

export function normaliseQuery(text: string): string {
  return localeLowerCase(text.trim());
}

/** The skills a query shows, given each skill's precomputed search text. */
export function filterSkills(
  skills: readonly SkillSummary[],
  textOf: (skill: SkillSummary) => string,
  query: string,
): SkillSummary[] {
  if (!query) return [...skills];
  return skills.filter((skill) => textOf(skill).includes(query));
}

export interface RowOptions {
  /** The skills the search shows, already in the chosen order. */
  sorted: readonly SkillSummary[];
  /** Every scanned skill's path by group key (folder checkboxes act on all of them). */
  everyPath: ReadonlyMap<string, string[]>;
  roots: readonly SkillRoot[];
  sort: LibrarySort;
  layout: LibraryLayout;
  opens: RecentOpens;
  collapsed: ReadonlySet<string>;
  query: string;
  /** Each skill's folder group and row, when found before for the same roots. */
  places?: ReadonlyMap<SkillSummary, GroupPlace>;
  skillRows?: ReadonlyMap<SkillSummary, SkillRow>;
}

function skillRow(skill: SkillSummary): SkillRow {
  return { type: "skill", key: `skill:${skill.path}`, skill };
}

/** The paths of every scanned skill, by the key of the folder group it falls in. */
export function pathsByGroup(all: readonly SkillSummary[], roots: readonly SkillRoot[]): Map<string, string[]> {
  return new Map(groupSkillsByRoot(all, roots).map((group) => [group.key, group.skills.map((skill) => skill.path)]));
}

/**
 * The rows of the local tab, in display order. Sorting is left to the
 * caller, who sorts once per scan and order rather than once per keystroke.
 */
export function buildRows(options: RowOptions): LibraryRow[] {
  const sorted = options.sorted;
  const { places, skillRows } = options;
  const rowOf = skillRows ? (skill: SkillSummary) => skillRows.get(skill) ?? skillRow(skill) : skillRow;
  if (options.layout === "list") return sorted.map(rowOf);
  const find = placeFinder(options.roots);
  const groups = groupSkillsByRoot(sorted, options.roots, places ? (skill) => places.get(skill) ?? find(skill) : find);
  if (options.sort !== "name") {
    const value = (skill: SkillSummary) =>
      options.sort === "recentlyAdded" ? (skill.addedAt ?? 0) : (options.opens[skill.path] ?? 0);
    const newest = new Map(groups.map((group) => [group.key, Math.max(...group.skills.map(value))]));
    groups.sort(
      (a, b) => (newest.get(b.key) ?? 0) - (newest.get(a.key) ?? 0) || compareText(groupLabel(a), groupLabel(b)),
    );
  }
  const rows: LibraryRow[] = [];
  for (const group of groups) {
    const first = group.skills[0];
    const collapsed = options.collapsed.has(group.key) && options.query === "";
    rows.push({
      type: "group",
      key: `group:${group.key}`,
      groupKey: group.key,
      labelPath: group.root?.path ?? (first ? containingDisplayFolder(first) : group.key),
      folderPath: group.root?.absolutePath ?? (first ? containingFolder(first.path) : ""),
      skillPaths: options.everyPath.get(group.key) ?? [],
      count: group.skills.length,
      collapsed,
    });
    if (!collapsed) for (const skill of group.skills) rows.push(rowOf(skill));
  }
  return rows;
}
