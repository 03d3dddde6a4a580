import { describe, expect, it } from "vitest";
import type { SkillRoot, SkillScanResult, SkillSummary } from "@/lib/types";
import { libraryIndex, nameOrderRows, prepareLibraryIndex } from "./library-index";
import { buildRows, filterSkills, normaliseQuery, pathsByGroup, searchText, sortSkills } from "./library-model";

const roots: SkillRoot[] = [
  { source: "agents", path: "~/.agents/skills", absolutePath: "/home/u/.agents/skills", exists: true },
  { source: "other", path: "~/.agents/skills/nested", absolutePath: "/home/u/.agents/skills/nested", exists: true },
  { source: "claude", path: "~/.claude/skills", absolutePath: "/home/u/.claude/skills", exists: false },
];

// Names that collate equal (case, accents) in runs far apart, in an order
// that is neither sorted nor reversed, so the sliced merge meets ties across
// runs of its own.
function scanOf(count: number): SkillScanResult {
  const names = ["Éclair", "eclair", "apple", "Apple", "zeta", "Mu", "mu", "beta"];
  const folders = ["~/.agents/skills", "~/.agents/skills/nested", "~/.claude/skills", "~/elsewhere"];
  const skills: SkillSummary[] = [];
  for (let i = 0; i < count; i++) {
    const n = (i * 7919) % count;
    const folder = folders[n % folders.length];
    const displayPath = `${folder}/s${n}/SKILL.md`;
    const name = `${names[n % names.length]}${n % 3 === 0 ? "" : ` ${n % 5}`}`;
    skills.push({
      skillKey: `s${n}`,
      name,
      description: "",
      path: displayPath.replace("~", "/home/u"),
      displayPath,
      addedAt: null,
      sources: ["agents"],
      portable: true,
    });
  }
  return { skills, roots, issues: [] };
}

const paths = (skills: readonly SkillSummary[]) => skills.map((skill) => skill.path);

describe("library index", () => {
  it("derives in slices exactly what the view would derive at once", async () => {
    const scan = scanOf(3001);
    await prepareLibraryIndex(scan);
    const index = libraryIndex(scan);
    expect(paths(index.byName)).toEqual(paths(sortSkills(scan.skills, "name", {})));
    expect(index.everyPath).toEqual(pathsByGroup(scan.skills, roots));
    const common = { everyPath: index.everyPath, roots, opens: {}, collapsed: new Set<string>(), query: "" };
    for (const layout of ["folders", "list"] as const) {
      const plain = buildRows({ ...common, sorted: index.byName, sort: "name", layout });
      const fast = buildRows({
        ...common,
        sorted: index.byName,
        sort: "name",
        layout,
        places: index.places,
        skillRows: index.rows,
      });
      expect(fast).toEqual(plain);
    }
  });

  it("keeps one index per scan result", async () => {
    const scan = scanOf(10);
    const first = libraryIndex(scan);
    await prepareLibraryIndex(scan);
    expect(libraryIndex(scan)).toBe(first);
    expect(libraryIndex(scanOf(10))).not.toBe(first);
  });

  it("filters and groups the name order as the plain helpers do, query after query", () => {
    const scan = scanOf(401);
    scan.skills[7] = { ...scan.skills[7], description: "Makes APPLE pie", path: "/elsewhere/real/s7/SKILL.md" };
    const index = libraryIndex(scan);
    const sorted = sortSkills(scan.skills, "name", {});
    // Typing, deleting letters, a query inside an earlier one, a collapsed
    // group (only folded without a query) and queries nothing matches.
    const queries = ["a", "ap", "app", "apple", "ap", "pple", "PIE", " Mu 1", "", "é", "éclair", "zz", "zzz", "", "1"];
    const collapsed = new Set(["agents:~/.agents/skills"]);
    for (const layout of ["folders", "list"] as const) {
      for (const typed of queries) {
        const query = normaliseQuery(typed);
        const shown = filterSkills(sorted, searchText, query);
        const plain = buildRows({
          sorted: shown,
          everyPath: index.everyPath,
          roots,
          sort: "name",
          layout,
          opens: {},
          collapsed,
          query,
        });
        const fast = nameOrderRows(index, { query, layout, collapsed });
        expect(paths(fast.shown), `${layout} "${typed}"`).toEqual(paths(shown));
        expect(fast.rows, `${layout} "${typed}"`).toEqual(plain);
      }
    }
  });
});
