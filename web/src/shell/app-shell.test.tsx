import { QueryClientProvider } from "@tanstack/react-query";
import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setTokenSource } from "@/lib/commands";
import { createQueryClient, queryKeys } from "@/lib/queries";
import type { DetectedAgent, SkillScanResult, SkillSummary } from "@/lib/types";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import { AppShell } from "./app-shell";

type Handler = (args: Record<string, unknown>) => unknown;

function skill(name: string, extra: Partial<SkillSummary> = {}): SkillSummary {
  return {
    skillKey: name,
    name,
    description: `About ${name}`,
    path: `/home/u/.agents/skills/${name}/SKILL.md`,
    displayPath: `~/.agents/skills/${name}/SKILL.md`,
    addedAt: null,
    sources: ["agents"],
    portable: true,
    ...extra,
  };
}

function scanOf(...skills: SkillSummary[]): SkillScanResult {
  return {
    skills,
    roots: [{ source: "agents", path: "~/.agents/skills", absolutePath: "/home/u/.agents/skills", exists: true }],
    issues: [],
  };
}

function agent(id: DetectedAgent["id"], extra: Partial<DetectedAgent> = {}): DetectedAgent {
  return {
    id,
    name: { codex: "Codex", cursor: "Cursor", claude: "Claude Code", workbuddy: "WorkBuddy" }[id],
    installed: true,
    evidence: ["cli"],
    capabilities: { installSkill: true, openApplication: true, openWithPrompt: true, explicitSkillInvocation: true },
    launchMode: "prompt",
    recommendWhenMissing: false,
    promoted: false,
    ...extra,
  };
}

// The virtual list measures its scroll area and rows; jsdom has no layout,
// so the list area gets a tall box and every row a short one.
beforeEach(() => {
  const size = (value: (el: HTMLElement) => number) => ({
    configurable: true,
    get(this: HTMLElement) {
      return value(this);
    },
  });
  const list = (el: HTMLElement) =>
    el.dataset.testid === "library-list" || el.dataset.testid === "discover-list" ? 2000 : 0;
  Object.defineProperty(HTMLElement.prototype, "clientHeight", size(list));
  Object.defineProperty(
    HTMLElement.prototype,
    "clientWidth",
    size(() => 1000),
  );
  Object.defineProperty(
    HTMLElement.prototype,
    "offsetHeight",
    size(() => 40),
  );
});

afterEach(async () => {
  setTokenSource(null);
  await act(async () => void (await i18next.changeLanguage("en-US")));
});

function renderShell(handlers: Record<string, Handler>) {
  setTokenSource(() => "session-token");
  const bridge = installFakeBridge(async (name, args = {}) => {
    const handler = handlers[name];
    if (!handler) throw `command ${name} is not available in this build`;
    return handler(args);
  });
  const client = createQueryClient();
  client.setDefaultOptions({ queries: { ...client.getDefaultOptions().queries, retry: false } });
  const view = render(
    <QueryClientProvider client={client}>
      <AppShell userId="user_1" email="ada@example.com" onSignOut={() => {}} />
    </QueryClientProvider>,
  );
  const calls = (name: string) =>
    bridge.invoke.mock.calls.filter(([command]) => command === name).map(([, args]) => args);
  return { ...view, bridge, client, calls };
}

const pill = () => screen.getByRole("button", { name: "Rescan and check for updates" });

async function openLibrary(user = userEvent.setup()) {
  await user.click(screen.getByRole("button", { name: "My skills" }));
  return user;
}

describe("AppShell", { timeout: 20_000 }, () => {
  it("opens on discover, with a status pill that follows the scan and the server", async () => {
    let online = true;
    renderShell({
      scan_skills: () => scanOf(skill("one")),
      server_status: () => {
        if (!online) throw "server is unavailable";
        return { status: "ok", service: "norvelta" };
      },
    });
    expect(screen.getByRole("button", { name: "Discover" }).getAttribute("aria-current")).toBe("page");
    await waitFor(() => expect(pill().textContent).toContain("Connected"));
    // The label names the action; the status it shows is its description.
    expect(screen.getByRole("button", { name: "Rescan and check for updates", description: "Connected" })).toBe(pill());
    online = false;
    await act(async () => pill().click());
    await waitFor(() => expect(pill().textContent).toContain("Server offline"));
  });

  it("shows a failed first scan as an error with Retry, and Retry scans again", async () => {
    let fail = true;
    const { calls } = renderShell({
      scan_skills: () => {
        if (fail) throw "Failed to read the skill roots";
        return scanOf(skill("alpha"));
      },
      server_status: () => ({ status: "ok", service: "n" }),
    });
    const user = await openLibrary();
    expect(await screen.findByText("The scan did not finish. Check skill folder permissions and retry.")).toBeTruthy();
    expect(screen.queryByText("Scanning")).toBeNull();
    expect(pill().textContent).toContain("Scan failed, retry");
    fail = false;
    await user.click(screen.getByRole("button", { name: "Retry" }));
    expect(await screen.findByText("alpha")).toBeTruthy();
    expect(calls("scan_skills").at(-1)).toEqual({ force: true });
    await waitFor(() => expect(pill().textContent).toContain("Connected"));
  });

  it("keeps the forced scan of a rescan when an older scan answers after it", async () => {
    const slow = deferred<SkillScanResult>();
    let first = true;
    const { client } = renderShell({
      scan_skills: ({ force }) => {
        if (force) return scanOf(skill("a"), skill("b"), skill("c"));
        if (first) {
          first = false;
          return scanOf(skill("a"));
        }
        return slow.promise;
      },
      server_status: () => ({ status: "ok", service: "n" }),
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Settings" }));
    expect(await screen.findByText(/^1 skills found/)).toBeTruthy();
    // A change elsewhere starts a rescan; the user asks for a full one while it runs.
    await act(async () => void client.invalidateQueries({ queryKey: ["local-skills"] }));
    await user.click(screen.getByRole("button", { name: "Rescan" }));
    expect(await screen.findByText(/^3 skills found/)).toBeTruthy();
    await act(async () => slow.resolve(scanOf(skill("a"), skill("b"))));
    await waitFor(() => expect(client.isFetching({ queryKey: ["local-skills"] })).toBe(0));
    expect(screen.getByText(/^3 skills found/)).toBeTruthy();
  });

  it("answers a whole failed upload with one failure per path and the sync notice", async () => {
    const { calls } = renderShell({
      scan_skills: () => scanOf(skill("a"), skill("b"), skill("c")),
      server_status: () => ({ status: "ok", service: "n" }),
      list_synced_skills: () => ({ skills: [], total: 0 }),
      detect_agents: () => [],
    });
    const user = await openLibrary();
    await waitFor(() =>
      expect((screen.getByRole("button", { name: "Sync all" }) as HTMLButtonElement).disabled).toBe(false),
    );
    await user.click(screen.getByRole("button", { name: "Sync all" }));
    await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Sync all" }));
    expect(await screen.findByText("0 completed, 3 failed.")).toBeTruthy();
    expect(
      screen.getByText("Some skills did not finish. Resolve conflicts or connection issues, then retry."),
    ).toBeTruthy();
    expect(calls("upload_local_skills")[0]).toEqual({
      skillPaths: [skill("a").path, skill("b").path, skill("c").path],
      authToken: "session-token",
    });
  });

  it("keeps a skill uploading until every overlapping upload of it has ended", async () => {
    const single = deferred<unknown>();
    const batch = deferred<unknown>();
    renderShell({
      scan_skills: () => scanOf(skill("a")),
      server_status: () => ({ status: "ok", service: "n" }),
      list_synced_skills: () => ({ skills: [], total: 0 }),
      detect_agents: () => [],
      set_skill_sync: () => single.promise,
      upload_local_skills: () => batch.promise,
    });
    const user = await openLibrary();
    await user.click(await screen.findByRole("button", { name: "Sync to cloud" }));
    await user.click(screen.getByRole("button", { name: "Sync all" }));
    await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Sync all" }));
    await act(async () => single.resolve({ skillKey: "a", enabled: true, uploaded: true }));
    expect((screen.getByRole("button", { name: "Uploading" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => batch.resolve({ completed: 1, failed: [] }));
    expect(((await screen.findByRole("button", { name: "Sync to cloud" })) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("the market's first page", { timeout: 20_000 }, () => {
  const page = { skills: [], page: 1, pageSize: 50, total: 0, totalPages: 0 };
  const alertText = "Smithery is unavailable. Check the server configuration and retry.";
  const skeletons = () => document.querySelectorAll("[data-testid=discover-list] [data-slot=skeleton]").length;
  const search = async (user: ReturnType<typeof userEvent.setup>, text: string) => {
    await user.clear(screen.getByRole("textbox", { name: "Search community skills" }));
    if (text) await user.type(screen.getByRole("textbox", { name: "Search community skills" }), text);
    await user.click(screen.getByRole("button", { name: "Search" }));
  };

  it("shows the error when a refetch fails over cached pages", async () => {
    let fail = false;
    renderShell({
      scan_skills: () => scanOf(),
      server_status: () => ({ status: "ok", service: "n" }),
      list_market_skills: () => {
        if (fail) throw "norvelta_http_error:502";
        return page;
      },
    });
    expect(await screen.findByText("There are no remote skills available yet.")).toBeTruthy();
    fail = true;
    await act(async () => pill().click());
    expect(await screen.findByText(alertText)).toBeTruthy();
    expect(screen.queryByText("There are no remote skills available yet.")).toBeNull();
  });

  it("returning to a search whose refetch failed shows loading until it answers again", async () => {
    let broken = false;
    let held: ReturnType<typeof deferred<typeof page>> | null = null;
    renderShell({
      scan_skills: () => scanOf(),
      server_status: () => ({ status: "ok", service: "n" }),
      list_market_skills: ({ query }) => {
        if (query !== "flaky" || !broken) return page;
        if (held) return held.promise;
        throw "norvelta_http_error:502";
      },
    });
    const user = userEvent.setup();
    await search(user, "flaky");
    expect(await screen.findByText("There are no remote skills available yet.")).toBeTruthy();
    broken = true;
    await act(async () => pill().click());
    expect(await screen.findByText(alertText)).toBeTruthy();
    await search(user, "");
    await waitFor(() => expect(screen.queryByText(alertText)).toBeNull());
    held = deferred<typeof page>();
    await search(user, "flaky");
    await waitFor(() => expect(skeletons()).toBeGreaterThan(0));
    expect(screen.queryByText(alertText)).toBeNull();
    await act(async () => held!.reject("norvelta_http_error:502"));
    expect(await screen.findByText(alertText)).toBeTruthy();
    expect(skeletons()).toBe(0);
  });
});

describe("choosing an agent for a skill", { timeout: 20_000 }, () => {
  const source = skill("alpha").path;
  const plan = (action: string) => ({
    action,
    name: "alpha",
    skillPath: "/x/SKILL.md",
    displayPath: "~/.claude/skills/alpha",
  });

  async function choose(
    agents: DetectedAgent[],
    planAction: string | null,
    agentName: string,
    opened: () => unknown = () => null,
  ) {
    const view = renderShell({
      scan_skills: () => scanOf(skill("alpha")),
      server_status: () => ({ status: "ok", service: "n" }),
      list_synced_skills: () => ({ skills: [], total: 0 }),
      detect_agents: () => agents,
      plan_skill_open_with_agent: () => (planAction ? plan(planAction) : Promise.reject("no plan")),
      open_skill_with_agent: opened,
    });
    const user = await openLibrary();
    const trigger = await screen.findByRole("combobox", { name: "Choose a local agent to use this skill" });
    await waitFor(() => expect((trigger as HTMLButtonElement).disabled).toBe(false));
    await user.click(trigger);
    await user.click(await screen.findByRole("option", { name: agentName }));
    return { ...view, user };
  }

  it.each([
    [
      "an agent that cannot install skills opens in place",
      {
        capabilities: {
          installSkill: false,
          openApplication: true,
          openWithPrompt: true,
          explicitSkillInvocation: true,
        },
      },
      "install",
      0,
    ],
    ["a ready plan opens at once", {}, "ready", 1],
  ])("%s", async (_, extra, action, plans) => {
    const { calls } = await choose([agent("claude", extra as Partial<DetectedAgent>)], action, "Claude Code");
    await waitFor(() =>
      expect(calls("open_skill_with_agent")).toEqual([
        { agent: "claude", skillPath: source, install: false, overwrite: false },
      ]),
    );
    expect(calls("plan_skill_open_with_agent")).toHaveLength(plans);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it.each([
    ["install", "Install before using Claude Code", "Install and use Claude Code", false],
    ["replace", "Replace the installed skill?", "Replace and use Claude Code", true],
  ])("a %s plan asks first and then sends overwrite %s", async (action, title, button, overwrite) => {
    const opening = deferred<null>();
    const { calls, user } = await choose([agent("claude")], action, "Claude Code", () => opening.promise);
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText(title)).toBeTruthy();
    expect(within(dialog).getByText("~/.claude/skills/alpha")).toBeTruthy();
    await user.click(within(dialog).getByRole("button", { name: button }));
    // While it works the button shows a loader in place of its text, and keeps its name.
    await waitFor(() =>
      expect((within(dialog).getByRole("button", { name: button }) as HTMLButtonElement).disabled).toBe(true),
    );
    await act(async () => opening.resolve(null));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(calls("open_skill_with_agent")).toEqual([{ agent: "claude", skillPath: source, install: true, overwrite }]);
  });

  it("shows the launch error form when planning fails, with the action disabled", async () => {
    await choose([agent("claude")], null, "Claude Code");
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Cannot use Claude Code")).toBeTruthy();
    expect(
      within(dialog).getByText(
        "Installation or launch did not finish. No installed version was silently replaced. Try again.",
      ),
    ).toBeTruthy();
    expect(
      (within(dialog).getByRole("button", { name: "Install and use Claude Code" }) as HTMLButtonElement).disabled,
    ).toBe(true);
  });
});

describe("failures the frame follows up", { timeout: 20_000 }, () => {
  const marketPage = {
    skills: [
      {
        externalId: "x1",
        namespace: "acme",
        slug: "tidy",
        displayName: "Tidy",
        description: "Tidies",
        verified: false,
        stars: 0,
      },
    ],
    page: 1,
    pageSize: 50,
    total: 1,
    totalPages: 1,
  };

  it("checks the server after a command cannot reach it, and drops the install error once it answers", async () => {
    let online = true;
    const { calls } = renderShell({
      scan_skills: () => scanOf(),
      server_status: () => {
        if (!online) throw "server is unavailable";
        return { status: "ok", service: "n" };
      },
      list_market_skills: () => marketPage,
      install_market_skill: () => {
        throw "server is unavailable";
      },
    });
    const user = userEvent.setup();
    await waitFor(() => expect(pill().textContent).toContain("Connected"));
    const checks = calls("server_status").length;
    online = false;
    await user.click(await screen.findByRole("button", { name: "Install" }));
    const alertText = "Smithery is unavailable. Check the server configuration and retry.";
    expect(await screen.findByText(alertText)).toBeTruthy();
    // The pill learns of the failure without being pressed.
    await waitFor(() => expect(pill().textContent).toContain("Server offline"));
    expect(calls("server_status").length).toBeGreaterThan(checks);
    online = true;
    await user.click(pill());
    await waitFor(() => expect(pill().textContent).toContain("Connected"));
    await waitFor(() => expect(screen.queryByText(alertText)).toBeNull());
  });

  it("turns the pill offline when the library's synced list cannot reach the service", async () => {
    let online = true;
    renderShell({
      scan_skills: () => scanOf(skill("a")),
      server_status: () => {
        if (!online) throw "server is unavailable";
        return { status: "ok", service: "n" };
      },
      list_synced_skills: () => {
        if (!online) throw "server is unavailable";
        return { skills: [], total: 0 };
      },
      detect_agents: () => [],
    });
    await waitFor(() => expect(pill().textContent).toContain("Connected"));
    online = false;
    await openLibrary();
    expect(
      await screen.findByText("norvelta cannot reach the server. Start the local service and retry."),
    ).toBeTruthy();
    await waitFor(() => expect(pill().textContent).toContain("Server offline"));
  });

  // The cloud tab's list is empty while the service cannot be reached, and
  // stays the failed one for the moment after the service is back, until its
  // list arrives: it says so, not that the (empty) search found nothing.
  it.each([
    {
      language: "en-US",
      nav: "My skills",
      tab: "Cloud",
      pill: "Rescan and check for updates",
      connected: "Connected",
      offline: [
        "The server cannot be reached",
        "Your synced skills appear here once Norvelta reaches the server again.",
      ],
      noMatch: ["No skills found", "Try clearing the search."],
    },
    {
      language: "zh-CN",
      nav: "我的技能",
      tab: "云端",
      pill: "重新扫描并检查更新",
      connected: "已连接",
      offline: ["无法连接服务器", "Norvelta 重新连上服务器后，这里会显示你同步的 Skill。"],
      noMatch: ["没有找到 Skill", "试试清除搜索条件。"],
    },
  ])("$language: the cloud tab says the server is offline until its list arrives", async (texts) => {
    await i18next.changeLanguage(texts.language);
    let online = false;
    const list = deferred<unknown>();
    const { client, calls } = renderShell({
      scan_skills: () => scanOf(skill("a")),
      server_status: () => {
        if (!online) throw "server is unavailable";
        return { status: "ok", service: "n" };
      },
      list_synced_skills: () => {
        if (!online) throw "server is unavailable";
        return list.promise;
      },
      detect_agents: () => [],
    });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: texts.nav }));
    await user.click(screen.getByRole("tab", { name: texts.tab }));
    const panel = screen.getByRole("tabpanel");
    for (const text of texts.offline) expect(await within(panel).findByText(text)).toBeTruthy();
    for (const text of texts.noMatch) expect(within(panel).queryByText(text)).toBeNull();
    const listCalls = calls("list_synced_skills").length;
    // The service answers again (the status is asked again every few
    // seconds while it is offline); the failed synced list is then asked
    // again and has not answered yet.
    online = true;
    await act(async () => client.invalidateQueries({ queryKey: queryKeys.serverStatus() }));
    await waitFor(() =>
      expect(screen.getByRole("button", { name: texts.pill }).textContent).toContain(texts.connected),
    );
    await waitFor(() => expect(calls("list_synced_skills").length).toBeGreaterThan(listCalls));
    for (const text of texts.offline) expect(within(panel).getByText(text)).toBeTruthy();
    for (const text of texts.noMatch) expect(within(panel).queryByText(text)).toBeNull();
    await act(async () =>
      list.resolve({
        skills: [
          {
            skillKey: "a",
            name: "a",
            description: "",
            installTarget: "agents",
            sha256: "0".repeat(64),
            syncEnabled: true,
            revision: 1,
          },
        ],
        total: 1,
      }),
    );
    await waitFor(() => expect(within(panel).queryByText(texts.offline[0])).toBeNull());
    expect(within(panel).getByRole("heading", { name: "a" })).toBeTruthy();
  });

  const retryNotice = "Some skills did not finish. Resolve conflicts or connection issues, then retry.";
  it.each([
    ["skills that are not portable", "Only portable Skills can be uploaded", false],
    ["a failing server", "norvelta_http_error:500:injected failure", true],
    ["an unreachable server", "server is unavailable", true],
  ])("after a batch that failed for %s the retry notice shows: %s", async (_, message, notice) => {
    renderShell({
      scan_skills: () => scanOf(skill("a"), skill("b")),
      server_status: () => ({ status: "ok", service: "n" }),
      list_synced_skills: () => ({ skills: [], total: 0 }),
      detect_agents: () => [],
      upload_local_skills: () => ({ completed: 1, failed: [{ skill: "b", message }] }),
    });
    const user = await openLibrary();
    await waitFor(() =>
      expect((screen.getByRole("button", { name: "Sync all" }) as HTMLButtonElement).disabled).toBe(false),
    );
    await user.click(screen.getByRole("button", { name: "Sync all" }));
    await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Sync all" }));
    expect(await screen.findByText("1 completed, 1 failed.")).toBeTruthy();
    expect(screen.queryByText(retryNotice) !== null).toBe(notice);
  });

  it("shows why a vanished skill cannot be saved or trashed, and scans again", async () => {
    const gone = "failed to inspect indexed SKILL.md: No such file or directory (os error 2)";
    const { calls } = renderShell({
      scan_skills: () => scanOf(skill("a")),
      server_status: () => ({ status: "ok", service: "n" }),
      list_synced_skills: () => ({ skills: [], total: 0 }),
      detect_agents: () => [],
      read_local_skill: () => ({
        path: skill("a").path,
        displayPath: skill("a").displayPath,
        content: "x",
        editable: true,
      }),
      update_local_skill: () => {
        throw gone;
      },
      trash_local_skill: () => {
        throw gone;
      },
    });
    const user = await openLibrary();
    await user.click((await screen.findByText("About a")).closest("button")!);
    const editor = (await screen.findByRole("textbox", { name: "SKILL.md" })) as HTMLTextAreaElement;
    const scans = calls("scan_skills").length;
    await user.type(editor, "!");
    await user.click(screen.getByRole("button", { name: "Save" }));
    const reason = "This skill's folder no longer exists on disk. The list has been refreshed.";
    expect(await screen.findByText(reason)).toBeTruthy();
    await waitFor(() => expect(calls("scan_skills").length).toBeGreaterThan(scans));
    await user.click(screen.getByRole("button", { name: "Delete" }));
    await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Move to Trash" }));
    // The confirmation closes with the failure; the dialog says why.
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(within(screen.getByRole("dialog")).getByText(reason)).toBeTruthy();
  });
});
