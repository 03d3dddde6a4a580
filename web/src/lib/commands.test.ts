import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import * as commands from "./commands";
import {
  invokeAuthenticated,
  listMarketSkills,
  parseServerRequestError,
  requireDesktop,
  serverStatus,
  ServerRequestError,
  setTokenSource,
  setUnauthorizedHandler,
} from "./commands";

afterEach(() => {
  setTokenSource(null);
  setUnauthorizedHandler(null);
});

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("parseServerRequestError", () => {
  const M = "norvelta_http_error:";
  it.each([
    ["marker alone with status", `${M}404`, 404, "Server request failed with status 404"],
    ["empty message after colon", `${M}404:`, 404, "Server request failed with status 404"],
    ["text before the marker and colons in the message", `request failed: ${M}400:bad: input: x`, 400, "bad: input: x"],
    ["an Error object", new Error(`${M}503:AUTH_MODE is off`), 503, "AUTH_MODE is off"],
    ["first marker wins", `${M}401:one ${M}500:two`, 401, `one ${M}500:two`],
  ])("%s", (_name, error, status, message) => {
    const parsed = parseServerRequestError(error);
    expect(parsed).toBeInstanceOf(ServerRequestError);
    expect(parsed).toMatchObject({ name: "ServerRequestError", status, message });
  });

  it.each([
    ["two digits", `${M}40:x`],
    ["four digits", `${M}4000:x`],
    ["letters", `${M}abc:x`],
    ["spaces around the status", `${M} 400:x`],
    ["no marker", "server is unavailable"],
    ["undefined", undefined],
  ])("gives none for %s", (_name, error) => {
    expect(parseServerRequestError(error)).toBeNull();
  });

  it("returns a ServerRequestError unchanged", () => {
    const error = new ServerRequestError(418);
    expect(parseServerRequestError(error)).toBe(error);
    expect(error.message).toBe("Server request failed with status 418");
  });
});

// Every operation with sample arguments, the command it must invoke and the
// exact argument object it must send (token operations also get authToken).
const operations: Array<[string, () => Promise<unknown>, string, Record<string, unknown> | undefined, boolean]> = [
  ["scanSkills()", () => commands.scanSkills(), "scan_skills", { force: false }, false],
  ["scanSkills(true)", () => commands.scanSkills(true), "scan_skills", { force: true }, false],
  ["detectAgents", () => commands.detectAgents(), "detect_agents", undefined, false],
  [
    "planSkillOpenWithAgent",
    () => commands.planSkillOpenWithAgent("codex", "/s/SKILL.md"),
    "plan_skill_open_with_agent",
    { agent: "codex", skillPath: "/s/SKILL.md" },
    false,
  ],
  [
    "openSkillWithAgent defaults",
    () => commands.openSkillWithAgent("claude", "/s/SKILL.md"),
    "open_skill_with_agent",
    { agent: "claude", skillPath: "/s/SKILL.md", install: false, overwrite: false },
    false,
  ],
  [
    "openSkillWithAgent install",
    () => commands.openSkillWithAgent("claude", "/s/SKILL.md", true, true),
    "open_skill_with_agent",
    { agent: "claude", skillPath: "/s/SKILL.md", install: true, overwrite: true },
    false,
  ],
  [
    "openAgentInstallPage",
    () => commands.openAgentInstallPage("cursor"),
    "open_agent_install_page",
    { agent: "cursor" },
    false,
  ],
  ["readLocalSkill", () => commands.readLocalSkill("/a"), "read_local_skill", { skillPath: "/a" }, false],
  [
    "updateLocalSkill",
    () => commands.updateLocalSkill("/a", "---"),
    "update_local_skill",
    { skillPath: "/a", content: "---" },
    false,
  ],
  ["trashLocalSkill", () => commands.trashLocalSkill("/a"), "trash_local_skill", { skillPath: "/a" }, false],
  [
    "trashLocalSkills",
    () => commands.trashLocalSkills(["/a", "/b"]),
    "trash_local_skills",
    { skillPaths: ["/a", "/b"] },
    false,
  ],
  ["openLocalFolder", () => commands.openLocalFolder("/f"), "open_local_folder", { folderPath: "/f" }, false],
  ["serverStatus", () => commands.serverStatus(), "server_status", undefined, false],
  ["currentUser", () => commands.currentUser(), "current_user", {}, true],
  [
    "listMarketSkills defaults",
    () => commands.listMarketSkills(),
    "list_market_skills",
    { query: "", page: 1, pageSize: 50 },
    true,
  ],
  [
    "listMarketSkills category",
    () => commands.listMarketSkills("pdf", "Coding", 2, 50),
    "list_market_skills",
    { query: "pdf", category: "Coding", page: 2, pageSize: 50 },
    true,
  ],
  [
    "listMarketSkills empty category",
    () => commands.listMarketSkills("pdf", "", 1, 50),
    "list_market_skills",
    { query: "pdf", page: 1, pageSize: 50 },
    true,
  ],
  [
    "installMarketSkill",
    () => commands.installMarketSkill("ns", "slug", "claude"),
    "install_market_skill",
    { namespace: "ns", slug: "slug", target: "claude" },
    true,
  ],
  ["listSyncedSkills", () => commands.listSyncedSkills(), "list_synced_skills", {}, true],
  ["setSkillSync", () => commands.setSkillSync("/a", true), "set_skill_sync", { skillPath: "/a", enabled: true }, true],
  ["uploadLocalSkills", () => commands.uploadLocalSkills(["/a"]), "upload_local_skills", { skillPaths: ["/a"] }, true],
  [
    "downloadCloudSkills",
    () => commands.downloadCloudSkills("agents"),
    "download_cloud_skills",
    { target: "agents" },
    true,
  ],
  [
    "downloadCloudSkill",
    () => commands.downloadCloudSkill("k", "agents"),
    "download_cloud_skill",
    { skillKey: "k", target: "agents" },
    true,
  ],
  ["listTeams", () => commands.listTeams(), "list_teams", {}, true],
  ["createTeam", () => commands.createTeam("T"), "create_team", { name: "T" }, true],
  ["updateTeamName", () => commands.updateTeamName("t1", "T"), "update_team_name", { teamId: "t1", name: "T" }, true],
  ["listTeamMembers", () => commands.listTeamMembers("t1"), "list_team_members", { teamId: "t1" }, true],
  [
    "inviteTeamMember",
    () => commands.inviteTeamMember("t1", "a@b"),
    "invite_team_member",
    { teamId: "t1", email: "a@b" },
    true,
  ],
  ["acceptTeamInvite", () => commands.acceptTeamInvite("c"), "accept_team_invite", { code: "c" }, true],
  [
    "removeTeamMember",
    () => commands.removeTeamMember("t1", "m1"),
    "remove_team_member",
    { teamId: "t1", memberId: "m1" },
    true,
  ],
  ["transferTeam", () => commands.transferTeam("t1", "u1"), "transfer_team", { teamId: "t1", userId: "u1" }, true],
  ["leaveTeam", () => commands.leaveTeam("t1"), "leave_team", { teamId: "t1" }, true],
  ["deleteTeam", () => commands.deleteTeam("t1"), "delete_team", { teamId: "t1" }, true],
  ["listTeamSkills", () => commands.listTeamSkills("t1"), "list_team_skills", { teamId: "t1" }, true],
  [
    "publishTeamSkill",
    () => commands.publishTeamSkill("t1", "/a"),
    "publish_team_skill",
    { teamId: "t1", skillPath: "/a" },
    true,
  ],
  [
    "installTeamSkill",
    () => commands.installTeamSkill("t1", "k", "claude"),
    "install_team_skill",
    { teamId: "t1", skillKey: "k", target: "claude" },
    true,
  ],
  [
    "deleteTeamSkill",
    () => commands.deleteTeamSkill("t1", "k"),
    "delete_team_skill",
    { teamId: "t1", skillKey: "k" },
    true,
  ],
];

describe("command operations", () => {
  it.each(operations)("%s sends exactly its arguments", async (_name, call, command, args, token) => {
    const { invoke } = installFakeBridge(async () => null);
    setTokenSource(async () => "tok");
    await call();
    expect(invoke).toHaveBeenCalledTimes(1);
    const expected = token ? { ...args, authToken: "tok" } : args;
    expect(invoke).toHaveBeenCalledWith(command, expected);
    // Left-out optional arguments are absent keys, not keys holding undefined.
    const sent = invoke.mock.calls[0][1];
    expect(sent === undefined ? [] : Object.keys(sent)).toEqual(expected === undefined ? [] : Object.keys(expected));
  });

  it.each(operations)("%s fails with desktop_only outside the shell before reading a token", async (_name, call) => {
    const source = vi.fn(async () => "tok");
    setTokenSource(source);
    await expect(call()).rejects.toThrow("desktop_only");
    expect(source).not.toHaveBeenCalled();
  });

  it("requireDesktop checks the bridge's desktop flag", () => {
    expect(() => requireDesktop()).toThrow("desktop_only");
    window.__NORVELTA__ = { desktop: false } as unknown as NonNullable<Window["__NORVELTA__"]>;
    expect(() => requireDesktop()).toThrow("desktop_only");
    installFakeBridge();
    expect(() => requireDesktop()).not.toThrow();
  });

  it("passes a plain command's error text through unchanged", async () => {
    installFakeBridge(async () => Promise.reject("norvelta_http_error:500:boom"));
    await expect(serverStatus()).rejects.toBe("norvelta_http_error:500:boom");
  });

  it("rejects a token operation with the error as received when the marker is invalid", async () => {
    installFakeBridge(async () => Promise.reject("norvelta_http_error:4000:x"));
    setTokenSource(async () => "tok");
    await expect(listMarketSkills()).rejects.toBe("norvelta_http_error:4000:x");
  });

  it("rejects a token operation with a ServerRequestError for a marked failure", async () => {
    installFakeBridge(async () => Promise.reject("norvelta_http_error:503:AUTH_MODE disabled"));
    setTokenSource(async () => "tok");
    await expect(commands.currentUser()).rejects.toMatchObject({ status: 503, message: "AUTH_MODE disabled" });
  });
});

describe("authenticated calls", () => {
  const unauthorized = () => Promise.reject("norvelta_http_error:401:token expired");

  it("retries once with a fresh token after a 401", async () => {
    const { invoke } = installFakeBridge(async (_name, args) =>
      args?.authToken === "fresh" ? { ok: true } : unauthorized(),
    );
    const source = vi.fn(async (options?: { skipCache?: boolean }) => (options?.skipCache ? "fresh" : "cached"));
    const signOut = vi.fn();
    setTokenSource(source);
    setUnauthorizedHandler(signOut);
    await expect(invokeAuthenticated("list_teams")).resolves.toEqual({ ok: true });
    expect(invoke.mock.calls.map((call) => call[1]?.authToken)).toEqual(["cached", "fresh"]);
    expect(signOut).not.toHaveBeenCalled();
  });

  it("does not retry other failures", async () => {
    const { invoke } = installFakeBridge(async () => Promise.reject("norvelta_http_error:500:down"));
    setTokenSource(async () => "tok");
    await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 500 });
    expect(invoke).toHaveBeenCalledTimes(1);
  });

  it("shares one forced token request and one sign-out between concurrent 401s", async () => {
    const { invoke } = installFakeBridge(unauthorized);
    const refresh = deferred<string>();
    const source = vi.fn((options?: { skipCache?: boolean }) => (options?.skipCache ? refresh.promise : "cached"));
    const signOut = vi.fn(async () => {});
    setTokenSource(source);
    setUnauthorizedHandler(signOut);

    const first = invokeAuthenticated("list_teams");
    const second = invokeAuthenticated("list_synced_skills");
    await flush();
    refresh.resolve("fresh");
    await expect(first).rejects.toMatchObject({ status: 401, message: "token expired" });
    await expect(second).rejects.toMatchObject({ status: 401 });
    expect(source.mock.calls.filter((call) => call[0]?.skipCache)).toHaveLength(1);
    expect(signOut).toHaveBeenCalledTimes(1);
    expect(invoke).toHaveBeenCalledTimes(4);

    // A later repeated 401 with the same handler does not sign out again.
    await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
    expect(signOut).toHaveBeenCalledTimes(1);

    // A new handler may run once more.
    const nextSignOut = vi.fn();
    setUnauthorizedHandler(nextSignOut);
    await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
    expect(nextSignOut).toHaveBeenCalledTimes(1);
  });

  it("treats a missing token as 401 without invoking and signs out", async () => {
    const { invoke } = installFakeBridge();
    const signOut = vi.fn();
    setUnauthorizedHandler(signOut);
    await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({
      status: 401,
      message: "Authentication required",
    });
    expect(invoke).not.toHaveBeenCalled();
    expect(signOut).toHaveBeenCalledTimes(1);
  });

  it("still reports the 401 when the sign-out fails", async () => {
    installFakeBridge(unauthorized);
    setTokenSource(async () => "tok");
    setUnauthorizedHandler(async () => {
      throw new Error("sign-out failed");
    });
    await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
  });

  it("never retries or signs out for server_status", async () => {
    const { invoke } = installFakeBridge(unauthorized);
    const source = vi.fn(async () => "tok");
    const signOut = vi.fn();
    setTokenSource(source);
    setUnauthorizedHandler(signOut);
    await expect(serverStatus()).rejects.toBe("norvelta_http_error:401:token expired");
    expect(invoke).toHaveBeenCalledWith("server_status", undefined);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(source).not.toHaveBeenCalled();
    expect(signOut).not.toHaveBeenCalled();
  });

  it("a new token source forgets the pending refresh", async () => {
    installFakeBridge(async (_name, args) => (args?.authToken === "new-fresh" ? "ok" : unauthorized()));
    const stuck = deferred<string>();
    setTokenSource((options) => (options?.skipCache ? stuck.promise : "old"));
    const first = invokeAuthenticated("list_teams");
    await flush();
    setTokenSource((options) => (options?.skipCache ? "new-fresh" : "new"));
    await expect(invokeAuthenticated("list_teams")).resolves.toBe("ok");
    stuck.resolve("old-fresh");
    await expect(first).rejects.toMatchObject({ status: 401 });
  });
});
