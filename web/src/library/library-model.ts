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

function byNameThenPath(a: SkillSummary, b: SkillSummary): number {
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

/** Groups skills by the innermost existing root that holds them. */
export function groupSkillsByRoot(skills: readonly SkillSummary[], roots: readonly SkillRoot[]): SkillGroup[] {
  const candidates = roots
    .filter((root) => root.exists)
    .map((root, index) => ({ root, index }))
    .sort((a, b) => b.root.path.length - a.root.path.length || a.index - b.index)
    .map(({ root }) => root);
  const groups = new Map<string, SkillGroup>();
  for (const skill of skills) {
    const root =
      candidates.find(
        (candidate) =>
          skill.displayPath === `${candidate.path}/SKILL.md` || skill.displayPath.startsWith(`${candidate.path}/`),
      ) ?? null;
    const key = root ? `${root.source}:${root.path}` : `other:${containingDisplayFolder(skill)}`;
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

/** The text a search looks into, lower-cased once per scan. */
export function searchText(skill: SkillSummary): string {
  return [skill.skillKey, skill.name, skill.description, skill.displayPath].join("\n").toLocaleLowerCase();
}

export function normaliseQuery(text: string): string {
  return text.trim().toLocaleLowerCase();
}

/** The skills a query shows, given each skill's precomputed search text. */
export function filterSkills(
  skills: readonly SkillSummary[],
  texts: readonly string[],
  query: string,
): SkillSummary[] {
  if (!query) return [...skills];
  return skills.filter((_, index) => texts[index].includes(query));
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
  if (options.layout === "list") return sorted.map(skillRow);
  const groups = groupSkillsByRoot(sorted, options.roots);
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
    if (!collapsed) rows.push(...group.skills.map(skillRow));
  }
  return rows;
}
