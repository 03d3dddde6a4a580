import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DetectedAgent, LocalSkillDocument, SkillSummary, SyncedSkill } from "@/lib/types";
import type { LibraryViewProps } from "@/lib/frame-model";
import { deferred } from "@/test/fake-bridge";
import { LibraryView } from "./library-view";

function skill(name: string): SkillSummary {
  return {
    skillKey: name,
    name,
    description: `About ${name}`,
    path: `/home/u/.agents/skills/${name}/SKILL.md`,
    displayPath: `~/.agents/skills/${name}/SKILL.md`,
    addedAt: null,
    sources: ["agents"],
    portable: true,
  };
}

function documentOf(entry: SkillSummary, content: string, editable = true): LocalSkillDocument {
  return { path: entry.path, displayPath: entry.displayPath, content, editable };
}

const synced = (key: string): SyncedSkill => ({
  skillKey: key,
  name: key,
  description: "",
  installTarget: "agents",
  sha256: "0".repeat(64),
  syncEnabled: true,
  revision: 2,
});

beforeEach(() => {
  const size = (value: (el: HTMLElement) => number) => ({
    configurable: true,
    get(this: HTMLElement) {
      return value(this);
    },
  });
  Object.defineProperty(
    HTMLElement.prototype,
    "clientHeight",
    size((el) => (el.dataset.testid === "library-list" ? 2000 : 0)),
  );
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

function renderLibrary(overrides: Partial<LibraryViewProps> = {}) {
  const skills = [skill("alpha"), skill("beta")];
  const props: LibraryViewProps = {
    scan: {
      skills,
      roots: [{ source: "agents", path: "~/.agents/skills", absolutePath: "/home/u/.agents/skills", exists: true }],
      issues: [],
    },
    total: skills.length,
    locations: 1,
    loading: false,
    error: null,
    cloudState: "online",
    cloudError: null,
    syncedUnavailable: false,
    syncedSkills: [],
    syncingPaths: new Set(),
    agents: [],
    onToggleSync: vi.fn(async () => {}),
    onUploadLocalSkills: vi.fn(async () => ({ completed: 0, failed: [] })),
    onDownloadAllCloud: vi.fn(async () => {}),
    onDownloadCloudSkill: vi.fn(async () => {}),
    onReadLocal: vi.fn(async (path: string) =>
      documentOf(
        skills.find((entry) => entry.path === path)!,
        "text",
      ),
    ),
    onUpdateLocal: vi.fn(async () => {}),
    onTrashLocal: vi.fn(async () => {}),
    onTrashLocalSkills: vi.fn(async () => ({ completed: 0, failed: [] })),
    onOpenFolder: vi.fn(async () => {}),
    onInstallAgent: vi.fn(async () => {}),
    onOpenWithAgent: vi.fn(async () => {}),
    onShareToTeam: vi.fn(),
    onRetry: vi.fn(),
    ...overrides,
  };
  return { ...render(<LibraryView {...props} />), props };
}

const row = (name: string) => screen.getByText(`About ${name}`).closest("button")!;
const editor = () => document.getElementById("skill-document") as HTMLTextAreaElement | null;

describe("the SKILL.md dialog", { timeout: 20_000 }, () => {
  it("never shows a late answer under another skill's title", async () => {
    const first = deferred<LocalSkillDocument>();
    const second = deferred<LocalSkillDocument>();
    const reads = [first, second];
    renderLibrary({ onReadLocal: vi.fn(() => reads.shift()!.promise) });
    fireEvent.click(row("alpha"));
    fireEvent.keyDown(document.activeElement ?? document.body, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    fireEvent.click(row("beta"));
    await act(async () => second.resolve(documentOf(skill("beta"), "beta text")));
    await act(async () => first.resolve(documentOf(skill("alpha"), "alpha text")));
    const dialog = screen.getByRole("dialog");
    expect(within(dialog).getByRole("heading").textContent).toBe("beta");
    expect(editor()?.value).toBe("beta text");
    expect(within(dialog).getByText(skill("beta").displayPath)).toBeTruthy();
  });

  it("keeps the edited text and the dialog after a failed save, and ignores Escape while saving", async () => {
    const saving = deferred<void>();
    const { props } = renderLibrary({ onUpdateLocal: vi.fn(() => saving.promise) });
    const user = userEvent.setup();
    await user.click(row("alpha"));
    await waitFor(() => expect(editor()).not.toBeNull());
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    await user.type(editor()!, "!");
    await user.type(editor()!, "{Backspace}");
    expect(save.disabled).toBe(false);
    await user.click(save);
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog")).toBeTruthy();
    await act(async () => saving.reject("too large"));
    expect(
      screen.getByText("Save failed. Keep valid YAML frontmatter, match the folder name, and include a description."),
    ).toBeTruthy();
    expect(editor()?.value).toBe("text");
    expect(props.onUpdateLocal).toHaveBeenCalledWith(skill("alpha").path, "text");
  });

  it("shows neither Delete nor Save for a read-only document", async () => {
    renderLibrary({ onReadLocal: vi.fn(async () => documentOf(skill("alpha"), "text", false)) });
    fireEvent.click(row("alpha"));
    await waitFor(() => expect(editor()?.readOnly).toBe(true));
    expect(screen.queryByRole("button", { name: "Save" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Delete" })).toBeNull();
    expect(screen.getByText("Read only")).toBeTruthy();
  });
});

describe("closing the SKILL.md dialog with unsaved edits", { timeout: 20_000 }, () => {
  afterEach(() => act(async () => void (await i18next.changeLanguage("en-US"))));

  type User = ReturnType<typeof userEvent.setup>;
  const texts = {
    "en-US": { close: "Close", title: "Discard unsaved changes?", keep: "Keep editing", discard: "Discard changes" },
    "zh-CN": { close: "关闭", title: "放弃未保存的更改？", keep: "继续编辑", discard: "放弃更改" },
  } as const;
  // Every way the dialog can be asked to close.
  const ways: Array<[string, (user: User, language: keyof typeof texts) => Promise<void>]> = [
    [
      "its Close button",
      async (user, language) =>
        user.click(within(screen.getByRole("dialog")).getByText(texts[language].close, { selector: "button" })),
    ],
    [
      "the corner close button",
      async (user) => user.click(screen.getByRole("dialog").querySelector<HTMLElement>("[data-slot=dialog-close]")!),
    ],
    ["Escape", async (user) => user.keyboard("{Escape}")],
    ["a click outside", async (user) => user.click(document.querySelector<HTMLElement>("[data-slot=dialog-overlay]")!)],
  ];
  const cases = ways.flatMap(([way, close]) =>
    (["en-US", "zh-CN"] as const).map((language) => ({ way, close, language })),
  );

  async function openAlpha(user: User, content = "text") {
    const loaded = renderLibrary({ onReadLocal: vi.fn(async () => documentOf(skill("alpha"), content)) });
    await user.click(row("alpha"));
    await waitFor(() => expect(editor()).not.toBeNull());
    return loaded;
  }

  it.each(cases)(
    "$language, $way: asks first, keeps editing by default, and discards on request",
    async ({ close, language }) => {
      await i18next.changeLanguage(language);
      const user = userEvent.setup();
      const { props } = await openAlpha(user);
      await user.type(editor()!, " more");
      await close(user, language);
      const question = await screen.findByRole("alertdialog");
      expect(within(question).getByRole("heading").textContent).toBe(texts[language].title);
      // Keep editing is the default answer: it holds the focus.
      expect(document.activeElement).toBe(within(question).getByRole("button", { name: texts[language].keep }));
      await user.keyboard("{Enter}");
      await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
      expect(screen.getByRole("dialog")).toBeTruthy();
      expect(editor()?.value).toBe("text more");
      await close(user, language);
      await user.click(
        within(await screen.findByRole("alertdialog")).getByRole("button", { name: texts[language].discard }),
      );
      await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
      expect(screen.queryByRole("alertdialog")).toBeNull();
      expect(props.onUpdateLocal).not.toHaveBeenCalled();
    },
  );

  it.each(cases)("$language, $way: closes at once when the text is what was loaded", async ({ close, language }) => {
    await i18next.changeLanguage(language);
    const user = userEvent.setup();
    // A file with CRLF line breaks reads back from the editor with LF ones.
    await openAlpha(user, "line one\r\nline two");
    await user.type(editor()!, "!");
    await user.type(editor()!, "{Backspace}");
    await close(user, language);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("saves edited text without asking", async () => {
    const user = userEvent.setup();
    const { props } = await openAlpha(user);
    await user.type(editor()!, "!");
    await user.click(screen.getByRole("button", { name: "Save" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(props.onUpdateLocal).toHaveBeenCalledWith(skill("alpha").path, "text!");
  });
});

describe("a row's tip", { timeout: 20_000 }, () => {
  afterEach(() => act(async () => void (await i18next.changeLanguage("en-US"))));

  // The tip names the description (or says there is none) and the full path.
  // A native title tip is drawn by the window and stays over the dialog the
  // press opens until the pointer moves; the page's own tip goes at once.
  it.each([
    ["en-US", "About alpha", "About alpha"],
    ["zh-CN", "", "这个 Skill 暂未提供说明"],
  ])("%s: shows on hover and goes when the SKILL.md dialog opens", async (language, description, line) => {
    await i18next.changeLanguage(language);
    const entry = { ...skill("alpha"), description };
    renderLibrary({
      scan: { skills: [entry], roots: [], issues: [] },
      total: 1,
      onReadLocal: vi.fn(async () => documentOf(entry, "text")),
    });
    const button = screen.getByText(description || line).closest("button")!;
    expect(button.getAttribute("title")).toBeNull();
    expect(button.querySelector("[title]")).toBeNull();
    const user = userEvent.setup();
    await user.hover(button);
    expect((await screen.findByRole("tooltip")).textContent).toBe(`${line} · ${entry.path}`);
    await user.click(button);
    expect(await screen.findByRole("dialog")).toBeTruthy();
    await waitFor(() => expect(screen.queryByRole("tooltip")).toBeNull());
  });
});

describe("batch work and downloads", { timeout: 20_000 }, () => {
  it("reports a batch Trash with one failure, empties the selection and stays in selection mode", async () => {
    const onTrashLocalSkills = vi.fn(async () => ({ completed: 1, failed: [{ skill: "beta", message: "busy" }] }));
    renderLibrary({ onTrashLocalSkills });
    const user = userEvent.setup();
    await user.click(screen.getByRole("button", { name: "Manage" }));
    await user.click(screen.getByRole("checkbox", { name: "Select every skill in ~/.agents/skills" }));
    await user.click(screen.getByRole("button", { name: "Delete selected (2)" }));
    await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Move to Trash" }));
    expect(await screen.findByText("1 completed, 1 failed.")).toBeTruthy();
    expect(onTrashLocalSkills).toHaveBeenCalledWith([skill("alpha").path, skill("beta").path]);
    expect(screen.getByRole("button", { name: "Delete selected (0)" })).toBeTruthy();
  });

  it("shows a failed download on its own row and asks before replacing a local copy", async () => {
    const onDownloadCloudSkill = vi.fn(async (key: string) => {
      if (key === "alpha") throw "norvelta_http_error:500";
    });
    renderLibrary({ syncedSkills: [synced("alpha"), synced("gamma")], onDownloadCloudSkill });
    const user = userEvent.setup();
    await user.click(screen.getByRole("tab", { name: "Cloud" }));
    await user.click(screen.getByRole("button", { name: "Download gamma to this computer" }));
    expect(screen.queryByRole("alertdialog")).toBeNull();
    expect(onDownloadCloudSkill).toHaveBeenCalledWith("gamma", "agents");
    // Declining the question downloads nothing; agreeing downloads.
    await user.click(screen.getByRole("button", { name: "Download alpha again to this computer" }));
    let question = await screen.findByRole("alertdialog");
    expect(question.textContent).toContain(
      "This replaces same-name skills in the selected agent folder with cloud versions. Continue?",
    );
    await user.click(within(question).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(onDownloadCloudSkill).toHaveBeenCalledTimes(1);
    await user.click(screen.getByRole("button", { name: "Download alpha again to this computer" }));
    question = await screen.findByRole("alertdialog");
    await user.click(within(question).getByRole("button", { name: "Download again" }));
    expect(onDownloadCloudSkill).toHaveBeenLastCalledWith("alpha", "agents");
    const failures = await screen.findAllByText("The skill could not be installed. Check the connection and retry.");
    expect(failures).toHaveLength(1);
    expect(failures[0].closest(".flex")?.textContent).toContain("alpha");
  });
});

describe("download all", { timeout: 20_000 }, () => {
  it("asks first: declining downloads nothing, agreeing downloads into the chosen target", async () => {
    const onDownloadAllCloud = vi.fn(async () => {});
    renderLibrary({ syncedSkills: [synced("gamma")], onDownloadAllCloud });
    const user = userEvent.setup();
    await user.click(screen.getByRole("tab", { name: "Cloud" }));
    await user.click(screen.getByRole("button", { name: "Download all" }));
    let question = await screen.findByRole("alertdialog");
    expect(question.textContent).toContain("with cloud versions. Continue?");
    await user.click(within(question).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(onDownloadAllCloud).not.toHaveBeenCalled();
    await user.click(screen.getByRole("button", { name: "Download all" }));
    question = await screen.findByRole("alertdialog");
    await user.click(within(question).getByRole("button", { name: "Download all" }));
    expect(onDownloadAllCloud).toHaveBeenCalledExactlyOnceWith("agents");
  });
});

describe("keyboard", { timeout: 20_000 }, () => {
  it("the Local and Cloud tabs follow the arrow keys and name the panel below them", async () => {
    renderLibrary({ syncedSkills: [synced("gamma")] });
    const user = userEvent.setup();
    expect(screen.getByRole("tablist", { name: "Skill location" })).toBeTruthy();
    expect(screen.getByRole("tabpanel", { name: "Local" })).toBeTruthy();
    screen.getByRole("tab", { name: "Local" }).focus();
    await user.keyboard("{ArrowRight}");
    const cloud = screen.getByRole("tab", { name: "Cloud" });
    expect(document.activeElement).toBe(cloud);
    expect(cloud.getAttribute("aria-selected")).toBe("true");
    const panel = screen.getByRole("tabpanel", { name: "Cloud" });
    expect(within(panel).getByRole("button", { name: "Download gamma to this computer" })).toBeTruthy();
    await user.keyboard("{ArrowRight}");
    expect(screen.getByRole("tab", { name: "Local" }).getAttribute("aria-selected")).toBe("true");
  });
});

describe("a row's agent list", { timeout: 20_000 }, () => {
  const agent: DetectedAgent = {
    id: "claude",
    name: "Claude Code",
    installed: true,
    evidence: ["cli"],
    capabilities: { installSkill: true, openApplication: true, openWithPrompt: true, explicitSkillInvocation: true },
    launchMode: "prompt",
    recommendWhenMissing: false,
    promoted: true,
  };
  const agentList = (name: string) =>
    within(row(name).parentElement!).getByRole("combobox", { name: "Choose a local agent to use this skill" });

  it("opens at the first press, by mouse or by keyboard, and names the agent chosen", async () => {
    const { props } = renderLibrary({ agents: [agent] });
    const user = userEvent.setup();
    // Mouse: one press opens the list.
    await user.click(agentList("alpha"));
    await user.click(await screen.findByRole("option", { name: "Claude Code" }));
    expect(props.onOpenWithAgent).toHaveBeenLastCalledWith("claude", skill("alpha").path);
    expect(agentList("alpha").textContent).toBe("Use agent");
    // Keyboard: the list is reached with Tab and opened with Enter.
    agentList("beta").focus();
    await waitFor(() => expect(document.activeElement).toBe(agentList("beta")));
    await user.keyboard("{Enter}");
    await user.click(await screen.findByRole("option", { name: "Claude Code" }));
    expect(props.onOpenWithAgent).toHaveBeenLastCalledWith("claude", skill("beta").path);
  });

  it("cannot open without an agent to offer", async () => {
    renderLibrary({ agents: [] });
    const list = agentList("alpha") as HTMLButtonElement;
    expect(list.disabled).toBe(true);
    await userEvent.setup().click(list);
    expect(screen.queryByRole("option")).toBeNull();
  });
});

describe("hover reasons", { timeout: 20_000 }, () => {
  // A tooltip that says more than the label reaches assistive technology as
  // the button's description.
  // When the summary cannot tell which requirement fails, the whole rule.
  const notPortable =
    "A portable skill needs a lowercase kebab-case folder name of at most 64 characters, a name of 1 to 128 characters and a description of 1 to 1024 characters.";
  const tooLong = "The description has 1500 characters; at most 1024 are allowed.";
  it.each([
    [
      "a portable skill offline",
      true,
      "offline",
      "Share alpha with a team",
      "Sync settings cannot change while the server is offline",
    ],
    ["a skill that is not portable", false, "online", notPortable, notPortable],
    // A kebab-case folder with a long description is told about its description.
    ["a skill with a long description", false, "online", tooLong, tooLong, "d".repeat(1500)],
  ] as const)("%s: the reasons are the buttons' descriptions", (_, portable, cloudState, share, sync, description?) => {
    const entry = { ...skill("alpha"), portable, ...(description ? { description } : {}) };
    renderLibrary({
      scan: {
        skills: [entry],
        roots: [{ source: "agents", path: "~/.agents/skills", absolutePath: "/home/u/.agents/skills", exists: true }],
        issues: [],
      },
      total: 1,
      cloudState,
    });
    expect(screen.getByRole("button", { name: "Share alpha with a team", description: share })).toBeTruthy();
    expect(screen.getByRole("button", { name: "Sync to cloud", description: sync })).toBeTruthy();
  });
});

describe("the batch failure list", { timeout: 20_000 }, () => {
  const failed = [
    { skill: "beta", message: "Skill name must be lowercase kebab-case" },
    { skill: "/home/u/.agents/skills/gamma/SKILL.md", message: "upload failed" },
  ];
  // Each batch action, started as a user starts it, ending with the confirmation's action.
  const batches = [
    {
      action: "Sync all",
      props: { onUploadLocalSkills: vi.fn(async () => ({ completed: 1, failed })) },
      start: async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(screen.getByRole("button", { name: "Sync all" }));
        await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Sync all" }));
      },
    },
    {
      action: "Sync selected",
      props: { onUploadLocalSkills: vi.fn(async () => ({ completed: 1, failed })) },
      start: async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(screen.getByRole("button", { name: "Manage" }));
        await user.click(screen.getByRole("checkbox", { name: "Select every skill in ~/.agents/skills" }));
        await user.click(screen.getByRole("button", { name: "Sync selected (2)" }));
        await user.click(
          within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Sync selected (2)" }),
        );
      },
    },
    {
      action: "Delete selected",
      props: { onTrashLocalSkills: vi.fn(async () => ({ completed: 1, failed })) },
      start: async (user: ReturnType<typeof userEvent.setup>) => {
        await user.click(screen.getByRole("button", { name: "Manage" }));
        await user.click(screen.getByRole("checkbox", { name: "Select every skill in ~/.agents/skills" }));
        await user.click(screen.getByRole("button", { name: "Delete selected (2)" }));
        await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Move to Trash" }));
      },
    },
  ];

  it.each(batches)(
    "$action lists each failed skill with its own reason, folded under the counts",
    async ({ props, start }) => {
      renderLibrary(props);
      const user = userEvent.setup();
      await start(user);
      const notice = await screen.findByTestId("batch-result");
      expect(within(notice).getByText("1 completed, 2 failed.")).toBeTruthy();
      const toggle = within(notice).getByRole("button", { name: "Skills that did not finish (2)" });
      expect(toggle.getAttribute("aria-expanded")).toBe("false");
      expect(within(notice).queryByRole("list")).toBeNull();
      // The keyboard opens it as well as the pointer.
      toggle.focus();
      await user.keyboard("{Enter}");
      expect(toggle.getAttribute("aria-expanded")).toBe("true");
      const items = within(within(notice).getByRole("list")).getAllByRole("listitem");
      // A skill of the batch is named with its folder; a label the batch
      // did not ask for stays as given. A reason the catalogue does not know
      // gives the general advice, with the command's text beneath it.
      expect(items.map((item) => item.textContent)).toEqual([
        "beta~/.agents/skills/betaThe action did not finish. Try again, and contact Norvelta support if it keeps failing.Skill name must be lowercase kebab-case",
        "/home/u/.agents/skills/gamma/SKILL.mdThe upload did not finish.",
      ]);
    },
  );

  it("shows no list after a batch without failures, and a new batch folds the list again", async () => {
    let answer = { completed: 1, failed };
    const onUploadLocalSkills = vi.fn(async () => answer);
    renderLibrary({ onUploadLocalSkills });
    const user = userEvent.setup();
    await batches[0].start(user);
    const toggle = await screen.findByRole("button", { name: "Skills that did not finish (2)" });
    await user.click(toggle);
    expect(screen.getByRole("list")).toBeTruthy();
    await batches[0].start(user);
    await waitFor(() => expect(onUploadLocalSkills).toHaveBeenCalledTimes(2));
    expect(screen.getByRole("button", { name: "Skills that did not finish (2)" }).getAttribute("aria-expanded")).toBe(
      "false",
    );
    answer = { completed: 2, failed: [] };
    await batches[0].start(user);
    expect(await screen.findByText("2 completed, 0 failed.")).toBeTruthy();
    expect(screen.queryByRole("button", { name: /did not finish/ })).toBeNull();
  });
});

describe("the reasons of a batch's failures", { timeout: 20_000 }, () => {
  afterEach(() => void i18next.changeLanguage("en-US"));

  // Two skills share the display name "Helper" in different folders; one of
  // them is not portable because its description is too long.
  const helper = (folder: string, root: string, portable: boolean, description = "Helps"): SkillSummary => ({
    ...skill(folder),
    name: "Helper",
    description,
    path: `/home/u/${root}/${folder}/SKILL.md`,
    displayPath: `~/${root}/${folder}/SKILL.md`,
    portable,
  });
  const skills = [
    helper("helper", ".agents/skills", true),
    helper("helper-two", ".claude/skills", false, "x".repeat(1100)),
    skill("gamma"),
  ];
  const failed = [
    { skill: "Helper", message: "Only portable Skills can be uploaded" },
    { skill: "helper", message: "norvelta_http_error:413:Skill package is too large" },
    { skill: "gamma", message: "norvelta_http_error:500:injected failure" },
  ];

  it.each([
    [
      "en-US",
      [
        "Helper~/.claude/skills/helper-twoOnly portable skills can be uploaded or shared.The description has 1100 characters; at most 1024 are allowed.",
        "Helper~/.agents/skills/helperThe skill package is too large to upload.",
        "gamma~/.agents/skills/gammaThe server failed to complete the request (HTTP 500). Retry later.",
      ],
    ],
    [
      "zh-CN",
      [
        "Helper~/.claude/skills/helper-two只有可移植的 Skill 才能上传或共享。说明有 1100 个字符，最多允许 1024 个。",
        "Helper~/.agents/skills/helperSkill 包太大，无法上传。",
        "gamma~/.agents/skills/gamma服务器未能完成请求（HTTP 500）。请稍后重试。",
      ],
    ],
  ])("names each skill by its folder and gives the catalogue's reason in %s", async (language, texts) => {
    await i18next.changeLanguage(language);
    renderLibrary({
      scan: {
        skills,
        roots: [{ source: "agents", path: "~/.agents/skills", absolutePath: "/home/u/.agents/skills", exists: true }],
        issues: [],
      },
      total: skills.length,
      onUploadLocalSkills: vi.fn(async () => ({ completed: 0, failed })),
    });
    const user = userEvent.setup();
    const syncAll = language === "en-US" ? "Sync all" : "全部同步";
    await user.click(screen.getByRole("button", { name: syncAll }));
    await user.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: syncAll }));
    const notice = await screen.findByTestId("batch-result");
    await user.click(within(notice).getByRole("button", { expanded: false }));
    const items = within(within(notice).getByRole("list")).getAllByRole("listitem");
    expect(items.map((item) => item.textContent)).toEqual(texts);
  });
});

describe("the empty state", { timeout: 20_000 }, () => {
  const hint = "Try clearing the search.";

  it("shows its title and hint together whenever the shown list is empty", async () => {
    const user = userEvent.setup();
    const { unmount } = renderLibrary({
      scan: { skills: [], roots: [], issues: [] },
      total: 0,
      locations: 0,
      syncedSkills: [synced("alpha")],
    });
    expect(screen.getByText("No skills found")).toBeTruthy();
    expect(screen.getByText(hint)).toBeTruthy();
    // The cloud tab with synced skills and no search shows its list, not the empty state.
    await user.click(screen.getByRole("tab", { name: "Cloud" }));
    expect(screen.queryByText("No skills found")).toBeNull();
    await user.type(screen.getByLabelText("Search skills"), "zzz");
    expect(await screen.findByText(hint)).toBeTruthy();
    expect(screen.getByText("No skills found")).toBeTruthy();
    unmount();

    renderLibrary();
    await user.type(screen.getByLabelText("Search skills"), "zzz");
    expect(await screen.findByText(hint)).toBeTruthy();
    expect(screen.getByText("No skills found")).toBeTruthy();
    await user.clear(screen.getByLabelText("Search skills"));
    await waitFor(() => expect(screen.queryByText("No skills found")).toBeNull());
    expect(screen.queryByText(hint)).toBeNull();
  });

  it("shows an empty cloud list with the same title and hint", async () => {
    renderLibrary();
    await userEvent.setup().click(screen.getByRole("tab", { name: "Cloud" }));
    expect(screen.getByText("No skills found")).toBeTruthy();
    expect(screen.getByText(hint)).toBeTruthy();
  });
});
