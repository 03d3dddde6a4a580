import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SkillSummary, TeamMember, TeamSkill, TeamSummary } from "@/lib/types";
import type { TeamsViewProps } from "@/lib/frame-model";
import { JoinTeamDialog } from "./create-join-dialogs";
import { PublishTeamSkillDialog } from "./publish-dialog";
import { TeamManagementSheet, type TeamManagementSheetProps } from "./team-management-sheet";
import { TeamSkillSheet } from "./team-skill-sheet";
import { TeamsView } from "./teams-view";

const team = (id: string, role: "owner" | "member" = "owner"): TeamSummary => ({
  id,
  name: `Team ${id}`,
  ownerId: role === "owner" ? "me" : "boss",
  role,
  _count: { members: 2, skills: 1 },
});

const member = (userId: string, joinedAt = "2026-02-03T10:00:00Z"): TeamMember => ({
  userId,
  email: `${userId}@example.com`,
  displayName: "",
  joinedAt,
});

const teamSkill = (key: string, updatedAt = "2026-01-02T00:00:00Z"): TeamSkill => ({
  skillKey: key,
  name: key,
  description: "",
  installTarget: "claude",
  sha256: "f".repeat(64),
  revision: 3,
  publisher: { userId: "me", email: "me@example.com", displayName: "" },
  createdAt: updatedAt,
  updatedAt,
});

const local = (name: string): SkillSummary => ({
  skillKey: name,
  name,
  description: "",
  path: `/h/.agents/skills/${name}/SKILL.md`,
  displayPath: `~/.agents/skills/${name}/SKILL.md`,
  addedAt: null,
  sources: ["agents"],
  portable: true,
});

function viewProps(extra: Partial<TeamsViewProps> = {}): TeamsViewProps {
  const yes = async () => true;
  return {
    teams: [],
    selectedTeamId: null,
    teamSkills: [],
    teamMembers: [],
    invitationCode: null,
    localSkills: [],
    currentUserId: "me",
    loading: false,
    busy: false,
    error: false,
    onSelectTeam: vi.fn(),
    onRetry: vi.fn(),
    onCreateTeam: vi.fn(yes),
    onAcceptInvite: vi.fn(yes),
    onInviteMember: vi.fn(yes),
    onUpdateTeamName: vi.fn(yes),
    onRemoveMember: vi.fn(yes),
    onTransferOwnership: vi.fn(yes),
    onLeaveTeam: vi.fn(yes),
    onDeleteTeam: vi.fn(yes),
    onInstall: vi.fn(yes),
    onDeleteSkill: vi.fn(yes),
    onPublish: vi.fn(async (paths: string[]) => ({ publishedPaths: paths, failed: [] })),
    ...extra,
  };
}

describe("TeamsView", () => {
  it("Enter while an input method composes never creates the first team; plain Enter does, trimmed", async () => {
    const p = viewProps();
    render(<TeamsView {...p} />);
    const field = screen.getByPlaceholderText("Team name");
    fireEvent.change(field, { target: { value: "  Core  " } });
    fireEvent.keyDown(field, { key: "Enter", isComposing: true });
    fireEvent.keyDown(field, { key: "Enter", keyCode: 229 });
    expect(p.onCreateTeam).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter" });
    });
    expect(p.onCreateTeam).toHaveBeenCalledWith("Core");
  });

  it("a malformed service date shows as text in the skill list", () => {
    render(
      <TeamsView
        {...viewProps({ teams: [team("a")], selectedTeamId: "a", teamSkills: [teamSkill("deploy", "yesterday-ish")] })}
      />,
    );
    expect(screen.getByRole("button", { name: "View details for deploy" }).textContent).toContain("yesterday-ish");
  });

  it("switching the team clears the search and tells the frame", async () => {
    const p = viewProps({ teams: [team("a"), team("b")], selectedTeamId: "a", teamSkills: [teamSkill("deploy")] });
    render(<TeamsView {...p} />);
    fireEvent.change(screen.getByRole("textbox", { name: "Search team skills" }), { target: { value: "zzz" } });
    expect(await screen.findByText("No matching skills")).toBeTruthy();
    fireEvent.keyDown(screen.getByRole("combobox", { name: "Choose a team" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("option", { name: /Team b/ }));
    expect(p.onSelectTeam).toHaveBeenCalledWith("b");
    expect((screen.getByRole("textbox", { name: "Search team skills" }) as HTMLInputElement).value).toBe("");
  });
});

describe("TeamsView dialogs and sheets", { timeout: 20_000 }, () => {
  it("a join dialog keeps its typed code when a first team turns the start page into the workspace", () => {
    const p = viewProps();
    const { rerender } = render(<TeamsView {...p} />);
    fireEvent.click(screen.getByRole("button", { name: "Join with a code" }));
    fireEvent.change(screen.getByPlaceholderText("Paste invitation code"), { target: { value: "half-typed" } });
    rerender(<TeamsView {...p} teams={[team("a")]} selectedTeamId="a" />);
    // The workspace is behind the still open dialog.
    expect(screen.getByRole("combobox", { name: "Choose a team", hidden: true })).toBeTruthy();
    expect((screen.getByPlaceholderText("Paste invitation code") as HTMLInputElement).value).toBe("half-typed");
  });

  it("a skill sheet opened again starts afresh", async () => {
    const p = viewProps({ teams: [team("a")], selectedTeamId: "a", teamSkills: [teamSkill("deploy")] });
    render(<TeamsView {...p} />);
    const open = () => fireEvent.click(screen.getByRole("button", { name: "View details for deploy" }));
    open();
    await act(async () => {
      fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "Confirm install" }));
    });
    expect(within(screen.getByRole("dialog")).getByRole("button", { name: "Installed" })).toBeTruthy();
    fireEvent.click(within(screen.getByRole("dialog")).getAllByRole("button", { name: "Close" })[0]!);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    open();
    expect(within(screen.getByRole("dialog")).getByRole("button", { name: "Confirm install" })).toBeTruthy();
  });
});

describe("TeamSkillSheet", { timeout: 20_000 }, () => {
  it("chooses the install target with the arrow keys; a target it does not offer checks none", async () => {
    const props = {
      open: true,
      team: team("a"),
      localSkills: [],
      currentUserId: "me",
      busy: false,
      onOpenChange: vi.fn(),
      onInstall: vi.fn(async () => true),
      onDelete: vi.fn(async () => true),
    };
    const { unmount } = render(
      <TeamSkillSheet {...props} skill={{ ...teamSkill("deploy"), installTarget: "codebuddy" }} />,
    );
    const group = screen.getByRole("radiogroup", { name: "Install to" });
    expect(
      within(group)
        .getAllByRole("radio")
        .map((radio) => radio.getAttribute("aria-checked")),
    ).toEqual(["false", "false"]);
    unmount();

    render(<TeamSkillSheet {...props} skill={teamSkill("deploy")} />);
    const claude = screen.getByRole("radio", { name: "Claude Code" });
    expect(claude.getAttribute("aria-checked")).toBe("true");
    claude.focus();
    // The key is held while focus moves, as a real key press is.
    const user = userEvent.setup();
    await user.keyboard("{ArrowLeft>}");
    const agents = screen.getByRole("radio", { name: "Codex / Cursor" });
    await waitFor(() => expect(agents.getAttribute("aria-checked")).toBe("true"));
    expect(document.activeElement).toBe(agents);
    await user.keyboard("{/ArrowLeft}");
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Confirm install" }));
    });
    expect(props.onInstall).toHaveBeenCalledWith("deploy", "agents");
  });
});

describe("TeamSkillSheet after an install", { timeout: 20_000 }, () => {
  it("drops the same-named local skill warning once the install succeeded", async () => {
    render(
      <TeamSkillSheet
        open
        skill={teamSkill("deploy")}
        team={team("a")}
        localSkills={[local("deploy")]}
        currentUserId="me"
        busy={false}
        onOpenChange={vi.fn()}
        onInstall={vi.fn(async () => true)}
        onDelete={vi.fn(async () => true)}
      />,
    );
    const warning = /A same-named local skill exists/;
    expect(screen.getByText(warning)).toBeTruthy();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Confirm install" }));
    });
    expect(screen.getByText("deploy was installed in the selected Agent directory.")).toBeTruthy();
    expect(screen.queryByText(warning)).toBeNull();
  });
});

describe("the Manage team button", { timeout: 20_000 }, () => {
  it("shows its tip on hover and takes it down when the sheet opens", async () => {
    render(<TeamsView {...viewProps({ teams: [team("a")], selectedTeamId: "a", teamMembers: [member("me")] })} />);
    const button = screen.getByRole("button", { name: "Manage team" });
    // A native title tip is drawn by the window and outlives the press.
    expect(button.getAttribute("title")).toBeNull();
    const user = userEvent.setup();
    await user.hover(button);
    expect((await screen.findByRole("tooltip")).textContent).toBe("Manage team");
    await user.click(button);
    expect(await screen.findByRole("dialog")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
  });
});

describe("JoinTeamDialog", () => {
  it("a pasted code with surrounding spaces keeps all 43 characters and is sent trimmed", async () => {
    const onJoin = vi.fn(async () => false);
    render(<JoinTeamDialog open busy={false} onOpenChange={() => {}} onJoin={onJoin} />);
    const code = "Ab3-_".repeat(8) + "xyz";
    const field = screen.getByPlaceholderText("Paste invitation code");
    fireEvent.change(field, { target: { value: `  ${code}\n` } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Join" }));
    });
    expect(onJoin).toHaveBeenCalledWith(code);
    expect(
      screen.getByText("The team could not be joined. Check the code, invited email, and expiry date."),
    ).toBeTruthy();
  });
});

describe("PublishTeamSkillDialog", () => {
  afterEach(() => act(async () => void (await i18next.changeLanguage("en-US"))));

  const skills = [local("one"), local("two"), local("three")];
  // Publishes the three skills; `errors` holds what each failed path's command failed with.
  async function publishAll(errors: Record<string, unknown>) {
    const onPublish = vi.fn(async (paths: string[]) => ({
      publishedPaths: paths.filter((path) => !(path in errors)),
      failed: paths.filter((path) => path in errors).map((path) => ({ path, error: errors[path] })),
    }));
    render(
      <PublishTeamSkillDialog
        open
        team={team("a")}
        teamSkills={[]}
        localSkills={skills}
        currentUserId="me"
        busy={false}
        onOpenChange={() => {}}
        onPublish={onPublish}
      />,
    );
    const en = i18next.language === "en-US";
    fireEvent.click(screen.getByRole("checkbox", { name: en ? "Select all skills" : "全选 Skill" }));
    fireEvent.click(screen.getByRole("button", { name: en ? "Continue" : "继续" }));
    fireEvent.click(screen.getByRole("button", { name: en ? "Continue" : "继续" }));
    const confirm = screen.getByRole("button", { name: en ? "Confirm publish" : "确认发布" }) as HTMLButtonElement;
    await act(async () => {
      fireEvent.click(confirm);
    });
    expect(onPublish).toHaveBeenCalledWith(skills.map((s) => s.path));
    return { onPublish, confirm };
  }

  it("after a partial failure keeps only the failed skills selected, ready to retry", async () => {
    const { onPublish, confirm } = await publishAll({ [skills[2]!.path]: "server is unavailable" });
    expect(
      screen.getByText("2 published and 1 did not finish. Only unfinished skills remain selected, ready to retry."),
    ).toBeTruthy();
    await act(async () => {
      fireEvent.click(confirm);
    });
    expect(onPublish).toHaveBeenLastCalledWith([skills[2]!.path]);
  });

  // Each skill that did not publish is listed with its reason, read as Sync
  // all reads its failures; the publish is offered again only for failures
  // another try may cure, and then only for those skills.
  const notPortable = "Skill name is not portable";
  const forbidden = "norvelta_http_error:403:Only the publisher may update this skill";
  const refused = "norvelta_http_error:400:name is taken";
  it.each([
    {
      language: "en-US",
      errors: { two: notPortable, three: "norvelta_http_error:503" },
      summary: "1 published and 2 did not finish. Only unfinished skills remain selected, ready to retry.",
      items: [
        "two~/.agents/skills/twoThe skill's folder name is not portable: use lowercase kebab-case of at most 64 characters that is not a reserved device name.",
        "three~/.agents/skills/threeThe server failed to complete the request (HTTP 503). Retry later.",
      ],
      retried: ["three"],
    },
    {
      language: "zh-CN",
      errors: { two: forbidden, three: refused },
      summary: "已发布 1 个，2 个未完成。在解决下列问题之前，重新发布也不会成功。",
      items: [
        "two~/.agents/skills/two你的账户无权执行此操作。",
        "three~/.agents/skills/three服务器拒绝了请求（HTTP 400）。请重试；如果仍被拒绝，请联系 Norvelta 支持。name is taken",
      ],
      retried: null,
    },
    {
      language: "en-US",
      errors: { two: forbidden, three: refused },
      summary:
        "1 published and 2 did not finish. Publishing them again will not help until the problems below are fixed.",
      items: [
        "two~/.agents/skills/twoYour account is not allowed to do this.",
        "three~/.agents/skills/threeThe server refused the request (HTTP 400). Try again, and contact Norvelta support if it keeps being refused.name is taken",
      ],
      retried: null,
    },
    {
      language: "zh-CN",
      errors: { three: "server request timed out" },
      summary: "已发布 2 个，1 个未完成。当前只保留未完成项，可直接重试。",
      items: ["three~/.agents/skills/three服务器没有及时响应，请稍后重试。"],
      retried: ["three"],
    },
  ])(
    "$language: lists why each skill failed and retries $retried",
    async ({ language, errors, summary, items, retried }) => {
      await i18next.changeLanguage(language);
      const byPath = Object.fromEntries(Object.entries(errors).map(([name, error]) => [local(name).path, error]));
      const { onPublish, confirm } = await publishAll(byPath);
      const result = screen.getByTestId("publish-result");
      expect(within(result).getByText(summary)).toBeTruthy();
      expect(
        within(result)
          .getAllByRole("listitem")
          .map((item) => item.textContent),
      ).toEqual(items);
      expect(confirm.disabled).toBe(retried === null);
      if (retried === null) return;
      await act(async () => {
        fireEvent.click(confirm);
      });
      expect(onPublish).toHaveBeenLastCalledWith(retried.map((name) => local(name).path));
    },
  );
});

describe("TeamManagementSheet", () => {
  function sheet(extra: Partial<TeamManagementSheetProps> = {}) {
    const yes = async () => true;
    const p: TeamManagementSheetProps = {
      open: true,
      team: team("a"),
      members: [member("me"), member("ava", "not-a-date")],
      invitationCode: null,
      currentUserId: "me",
      busy: false,
      onOpenChange: vi.fn(),
      onInvite: vi.fn(yes),
      onUpdateTeamName: vi.fn(yes),
      onRemoveMember: vi.fn(yes),
      onTransferOwnership: vi.fn(yes),
      onLeaveTeam: vi.fn(yes),
      onDeleteTeam: vi.fn(yes),
      onCreateTeam: vi.fn(),
      onJoinTeam: vi.fn(),
      ...extra,
    };
    render(<TeamManagementSheet {...p} />);
    return p;
  }

  it.each([
    ["owner", true],
    ["member", false],
  ] as const)("as %s: invitation section and member actions shown: %s", (role, owner) => {
    sheet({ team: team("a", role), members: [member("me"), member("ava"), member("boss")] });
    expect(screen.queryByRole("heading", { name: "Invite a member" }) !== null).toBe(owner);
    expect(screen.queryByRole("button", { name: "Manage member ava@example.com" }) !== null).toBe(owner);
    expect(screen.queryByRole("button", { name: "Manage member me@example.com" })).toBeNull();
  });

  it("shows a malformed join date as text and sends a pasted address trimmed", async () => {
    const p = sheet();
    expect(screen.getByText(/Joined not-a-date/)).toBeTruthy();
    const field = screen.getByPlaceholderText("name@example.com");
    fireEvent.change(field, { target: { value: `  ${"x".repeat(300)}@example.com  ` } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Create invite" }));
    });
    expect(p.onInvite).toHaveBeenCalledWith(`${"x".repeat(300)}@example.com`);
  });

  it("a failed leave keeps the confirmation open with the error; Cancel clears it", async () => {
    const p = sheet({ team: team("a", "member"), onLeaveTeam: vi.fn(async () => false) });
    fireEvent.mouseDown(screen.getByRole("tab", { name: "Team settings" }));
    fireEvent.click(screen.getByRole("button", { name: /Danger zone/ }));
    fireEvent.click(screen.getByRole("button", { name: "Leave team" }));
    const dialog = await screen.findByRole("alertdialog");
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "Leave team" }));
    });
    expect(p.onLeaveTeam).toHaveBeenCalledTimes(1);
    expect(within(dialog).getByText("Leave team did not finish. The team was not changed. Try again.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Cancel" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(p.onOpenChange).not.toHaveBeenCalled();
  });

  it("moves between its tabs with the arrow keys and shows each tab's panel", async () => {
    sheet();
    const user = userEvent.setup();
    const members = screen.getByRole("tab", { name: "Members" });
    expect(screen.getByRole("tablist", { name: "Manage team" })).toBeTruthy();
    expect(screen.getByRole("tabpanel", { name: "Members" })).toBeTruthy();
    members.focus();
    await user.keyboard("{ArrowRight}");
    const settings = screen.getByRole("tab", { name: "Team settings" });
    expect(document.activeElement).toBe(settings);
    expect(settings.getAttribute("aria-selected")).toBe("true");
    expect(within(screen.getByRole("tabpanel", { name: "Team settings" })).getByText("Team name")).toBeTruthy();
  });
});

describe("confirmations while a team action runs", { timeout: 20_000 }, () => {
  // Each confirmation, opened and then told that its action is running.
  const cases = [
    {
      name: "delete team skill",
      open: async () => {
        const props = {
          open: true,
          skill: teamSkill("deploy"),
          team: team("a"),
          localSkills: [],
          currentUserId: "me",
          onOpenChange: vi.fn(),
          onInstall: vi.fn(async () => true),
          onDelete: vi.fn(async () => false),
        };
        const { rerender } = render(<TeamSkillSheet {...props} busy={false} />);
        fireEvent.keyDown(screen.getByRole("button", { name: "More skill actions" }), { key: "Enter" });
        fireEvent.click(await screen.findByRole("menuitem", { name: "Delete team version" }));
        await screen.findByRole("alertdialog");
        rerender(<TeamSkillSheet {...props} busy />);
        return "alertdialog" as const;
      },
    },
    {
      name: "leave team",
      open: async () => {
        const p = {
          ...viewProps(),
          open: true,
          team: team("a", "member"),
          members: [member("me")],
          onOpenChange: vi.fn(),
          onInvite: vi.fn(),
          onCreateTeam: vi.fn(),
          onJoinTeam: vi.fn(),
        };
        const { rerender } = render(<TeamManagementSheet {...p} />);
        fireEvent.mouseDown(screen.getByRole("tab", { name: "Team settings" }));
        fireEvent.click(screen.getByRole("button", { name: /Danger zone/ }));
        fireEvent.click(screen.getByRole("button", { name: "Leave team" }));
        await screen.findByRole("alertdialog");
        rerender(<TeamManagementSheet {...p} busy />);
        return "alertdialog" as const;
      },
    },
    {
      name: "member action",
      open: async () => {
        const p = {
          ...viewProps(),
          open: true,
          team: team("a"),
          members: [member("me"), member("ava")],
          onOpenChange: vi.fn(),
          onInvite: vi.fn(),
          onCreateTeam: vi.fn(),
          onJoinTeam: vi.fn(),
        };
        const { rerender } = render(<TeamManagementSheet {...p} />);
        fireEvent.click(screen.getByRole("button", { name: "Manage member ava@example.com" }));
        await screen.findByRole("heading", { name: "ava@example.com" });
        rerender(<TeamManagementSheet {...p} busy />);
        return "dialog" as const;
      },
    },
  ];

  it.each(cases)("$name stays open on Escape while busy", async ({ open }) => {
    const role = await open();
    const dialogs = () => screen.getAllByRole(role);
    const top = dialogs().at(-1)!;
    fireEvent.keyDown(top, { key: "Escape" });
    expect(dialogs().at(-1)).toBe(top);
    expect(top.isConnected).toBe(true);
  });
});
