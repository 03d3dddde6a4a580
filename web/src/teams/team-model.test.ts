import { describe, expect, it } from "vitest";
import type { SkillSummary, TeamSkill, TeamSummary } from "@/lib/types";
import { publishPlan, toggleSelection } from "./publish-dialog";
import { capField, formatInstant, shortenDigest } from "./team-parts";
import { filterTeamSkills } from "./teams-view";

const local = (name: string, key = name, portable = true, folder = ".agents"): SkillSummary => ({
  skillKey: key,
  name,
  description: "",
  path: `/h/${folder}/skills/${name}/SKILL.md`,
  displayPath: `~/${folder}/skills/${name}/SKILL.md`,
  addedAt: null,
  sources: ["agents"],
  portable,
});

const teamSkill = (key: string, revision: number, publisherId: string, extra: Partial<TeamSkill> = {}): TeamSkill => ({
  skillKey: key,
  name: key,
  description: "",
  installTarget: "agents",
  sha256: "a".repeat(64),
  revision,
  publisher: { userId: publisherId, email: `${publisherId}@example.com`, displayName: "" },
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-02T00:00:00Z",
  ...extra,
});

const team = (role: "owner" | "member"): TeamSummary => ({
  id: "t1",
  name: "Team",
  ownerId: "owner",
  role,
  _count: { members: 2, skills: 1 },
});

describe("small helpers", () => {
  it.each([
    ["0123456789abcdef".repeat(4), "01234567…abcdef"],
    ["12345678901234", "12345678901234"],
    ["123456789012345", "12345678…012345"],
    ["", ""],
  ])("shortenDigest(%j)", (input, expected) => expect(shortenDigest(input)).toBe(expected));

  it.each([
    // A pasted code with surrounding spaces keeps all of its 43 characters.
    [`  ${"c".repeat(43)}\n`, 43, "c".repeat(43)],
    [`${"c".repeat(50)}`, 43, "c".repeat(43)],
    ["  name  ", 80, "  name  "],
    [` ${"x".repeat(320)} `, 320, "x".repeat(320)],
  ])("capField trims before it cuts (%#)", (input, limit, expected) => expect(capField(input, limit)).toBe(expected));

  it.each([
    ["not a date", "not a date"],
    ["", ""],
    ["2026-13-45T99:00:00Z", "2026-13-45T99:00:00Z"],
  ])("formatInstant shows a malformed date %j as text", (input, expected) =>
    expect(formatInstant(input, "en-US", { dateStyle: "medium" })).toBe(expected),
  );

  it("formatInstant formats a valid instant in the language's style", () => {
    expect(formatInstant("2026-03-04T12:00:00Z", "en-US", { dateStyle: "medium" })).toBe("Mar 4, 2026");
  });
});

describe("team skill search", () => {
  const skills = [
    teamSkill("alpha", 1, "u1", { publisher: { userId: "u1", email: "jane@corp.example", displayName: "" } }),
    teamSkill("beta", 1, "u2", { description: "Writes Release notes" }),
    teamSkill("gamma", 1, "u3", { publisher: { userId: "u3", email: "", displayName: "Marco" } }),
  ];
  it.each([
    ["", ["alpha", "beta", "gamma"]],
    ["jane", ["alpha"]],
    ["release", ["beta"]],
    ["marco", ["gamma"]],
    ["gam", ["gamma"]],
    ["nothing", []],
  ])("query %j", (query, names) => expect(filterTeamSkills(skills, query, "en-US").map((s) => s.name)).toEqual(names));
});

describe("publish plan", () => {
  const twin = local("review", "review", true, ".claude");
  const candidates = [local("review"), twin, local("notes"), local("broken", "broken", false)];

  it("offers portable skills only and one source per key for select-all", () => {
    const plan = publishPlan([], team("member"), [], candidates, "me");
    expect(plan.candidates.map((s) => s.path)).toHaveLength(3);
    expect(plan.selectAll).toEqual([candidates[0]!.path, candidates[2]!.path]);
    expect(plan.allSelected).toBe(false);
    expect(plan.checkPassed).toBe(false);
  });

  it("ticking a second source of one key unticks the first", () => {
    const first = toggleSelection([], candidates, candidates[0]!.path, true);
    const second = toggleSelection(first, candidates, twin.path, true);
    expect(second).toEqual([twin.path]);
    expect(toggleSelection(second, candidates, twin.path, false)).toEqual([]);
    const plan = publishPlan([twin.path, candidates[2]!.path], team("member"), [], candidates, "me");
    expect(plan.allSelected).toBe(true);
  });

  it.each([
    // role, publisher of the existing skill, may update
    ["member", "someone", false],
    ["member", "me", true],
    ["owner", "someone", true],
  ] as const)("a %s republishing a skill published by %s: allowed %s", (role, publisher, allowed) => {
    const plan = publishPlan([candidates[2]!.path], team(role), [teamSkill("notes", 4, publisher)], candidates, "me");
    expect(plan.selected[0]?.revision).toBe(5);
    expect(plan.checkPassed).toBe(allowed);
  });

  it("a skill new to the team gets revision 1", () => {
    const plan = publishPlan([candidates[2]!.path], team("member"), [teamSkill("other", 4, "x")], candidates, "me");
    expect(plan.selected[0]?.revision).toBe(1);
    expect(plan.checkPassed).toBe(true);
  });
});
