import { describe, expect, it } from "vitest";
import type { SkillRoot, SkillSummary } from "@/lib/types";
import {
  buildRows,
  containingFolder,
  pathsByGroup,
  groupSkillsByRoot,
  readRecentOpens,
  RECENT_OPENS_KEY,
  skillMatchesTarget,
  sortSkills,
} from "./library-model";

function skill(name: string, path: string, extra: Partial<SkillSummary> = {}): SkillSummary {
  const displayPath = path.replace("/home/u", "~");
  return {
    skillKey: name,
    name,
    description: "",
    path,
    displayPath,
    addedAt: null,
    sources: ["agents"],
    portable: true,
    ...extra,
  };
}

function root(source: SkillRoot["source"], path: string, exists = true): SkillRoot {
  return { source, path, absolutePath: path.replace("~", "/home/u"), exists };
}

const paths = (skills: SkillSummary[]) => skills.map((entry) => entry.path);

describe("sortSkills", () => {
  it("treats names differing only in case or accents as equal and orders them by path", () => {
    const skills = [skill("Éclair", "/b/SKILL.md"), skill("eclair", "/a/SKILL.md"), skill("Apple", "/c/SKILL.md")];
    expect(paths(sortSkills(skills, "name", {}))).toEqual(["/c/SKILL.md", "/a/SKILL.md", "/b/SKILL.md"]);
  });

  it.each([
    [
      "recentlyAdded",
      [
        skill("b", "/b", { addedAt: null }),
        skill("old", "/o", { addedAt: 10 }),
        skill("a", "/a", { addedAt: null }),
        skill("new", "/n", { addedAt: 20 }),
      ],
      {},
      ["/n", "/o", "/a", "/b"],
    ],
    [
      "recentlyOpened",
      [skill("b", "/b"), skill("x", "/x"), skill("a", "/a")],
      { "/x": 5, "/b": 9 },
      ["/b", "/x", "/a"],
    ],
  ] as const)("%s puts the newest first, then the undated by name", (sort, skills, opens, expected) => {
    expect(paths(sortSkills([...skills], sort, opens))).toEqual(expected);
  });
});

describe("groupSkillsByRoot", () => {
  const roots = [
    root("agents", "~/.agents/skills"),
    root("other", "~/.agents/skills/nested"),
    root("claude", "~/.claude/skills", false),
  ];

  it("puts a skill in the innermost existing root and the rest under its folder", () => {
    const groups = groupSkillsByRoot(
      [
        skill("inner", "/home/u/.agents/skills/nested/inner/SKILL.md"),
        skill("outer", "/home/u/.agents/skills/outer/SKILL.md"),
        skill("claude", "/home/u/.claude/skills/c/SKILL.md"),
      ],
      roots,
    );
    expect(groups.map((group) => [group.key, group.skills.map((entry) => entry.name)])).toEqual([
      ["agents:~/.agents/skills", ["outer"]],
      ["other:~/.agents/skills/nested", ["inner"]],
      ["other:~/.claude/skills", ["claude"]],
    ]);
  });

  it("lets a folder checkbox see every skill while a search hides some, and expands collapsed folders", () => {
    const all = [
      skill("one", "/home/u/.agents/skills/one/SKILL.md"),
      skill("two", "/home/u/.agents/skills/two/SKILL.md"),
    ];
    const common = {
      everyPath: pathsByGroup(all, roots),
      roots,
      sort: "name" as const,
      layout: "folders" as const,
      opens: {},
    };
    const collapsed = new Set(["agents:~/.agents/skills"]);
    const searching = buildRows({ ...common, sorted: [all[1]], collapsed, query: "two" });
    expect(searching.map((row) => row.key)).toEqual(["group:agents:~/.agents/skills", `skill:${all[1].path}`]);
    expect(searching[0]).toMatchObject({
      count: 1,
      skillPaths: paths(all),
      collapsed: false,
      folderPath: "/home/u/.agents/skills",
    });
    const idle = buildRows({ ...common, sorted: all, collapsed, query: "" });
    expect(idle.map((row) => row.type)).toEqual(["group"]);
  });
});

describe("small helpers", () => {
  it.each([
    ["[1,2]", {}],
    ["42", {}],
    ["null", {}],
    ["not json", {}],
    ['{"/a": 5, "/b": "x", "/c": null, "/d": 7.5}', { "/a": 5, "/d": 7.5 }],
  ])("reads the stored history %s", (stored, expected) => {
    window.localStorage.setItem(RECENT_OPENS_KEY, stored);
    expect(readRecentOpens(window.localStorage)).toEqual(expected);
  });

  it.each([
    ["/home/u/.agents/skills/x/SKILL.md", "/home/u/.agents/skills"],
    ["~/a/SKILL.md", "~"],
    ["/odd/path", "/odd/path"],
  ])("containingFolder(%s) = %s", (path, expected) => {
    expect(containingFolder(path)).toBe(expected);
  });

  it.each([
    [["cursor"], "agents", true],
    [["codexLegacy"], "agents", true],
    [["claude"], "agents", false],
    [["claude"], "claude", true],
    [["agents"], "claude", false],
  ] as const)("skill from %j matches target %s: %s", (sources, target, expected) => {
    expect(skillMatchesTarget({ sources: [...sources] }, target)).toBe(expected);
  });
});
