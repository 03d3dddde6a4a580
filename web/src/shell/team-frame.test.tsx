import { QueryClientProvider } from "@tanstack/react-query";
import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import type { ReactNode } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { setTokenSource } from "@/lib/commands";
import { createQueryClient } from "@/lib/queries";
import type { TeamSummary } from "@/lib/types";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import { AppShell } from "./app-shell";
import { useFrame } from "./use-frame";

const team = (id: string, name: string): TeamSummary => ({
  id,
  name,
  ownerId: "user_1",
  role: "owner",
  _count: { members: 1, skills: 0 },
});

afterEach(() => setTokenSource(null));

// The frame with a cloud of two teams the user owns, where leaving or
// deleting a team makes the service refuse that team's lists from then on.
function renderTeams() {
  setTokenSource(() => "session-token");
  let teams = [team("t1", "Alpha"), team("t2", "Beta")];
  const gone = new Set<string>();
  const teamListGate = deferred<void>();
  const listsOfGone: string[] = [];
  const lists = (args: Record<string, unknown>, body: object) => {
    const id = String(args.teamId);
    if (gone.has(id)) {
      listsOfGone.push(id);
      throw "forbidden";
    }
    return body;
  };
  const bridge = installFakeBridge(async (name, args = {}) => {
    switch (name) {
      case "scan_skills":
        return { skills: [], roots: [], issues: [] };
      case "server_status":
        return { status: "ok", service: "n" };
      case "list_market_skills":
        return { skills: [], page: 1, pageSize: 50, total: 0, totalPages: 0 };
      case "list_teams":
        // After a deletion the refreshed list is held back, so the frame
        // must get by with what its cache knows.
        if (gone.size > 0) await teamListGate.promise;
        return { teams, total: teams.length };
      case "list_team_skills":
        return lists(args, { skills: [], total: 0 });
      case "list_team_members":
        return lists(args, {
          members: [
            { userId: "user_1", email: "ada@example.com", displayName: "Ada", joinedAt: "2026-01-01T00:00:00Z" },
          ],
          total: 1,
        });
      case "invite_team_member":
        return { code: `code-for-${String(args.teamId)}`, expiresInSeconds: 604800 };
      case "delete_team":
        gone.add(String(args.teamId));
        teams = teams.filter((entry) => entry.id !== args.teamId);
        return null;
      default:
        throw `command ${name} is not available in this build`;
    }
  });
  const client = createQueryClient();
  client.setDefaultOptions({ queries: { ...client.getDefaultOptions().queries, retry: false } });
  render(
    <QueryClientProvider client={client}>
      <AppShell userId="user_1" email="ada@example.com" onSignOut={() => {}} />
    </QueryClientProvider>,
  );
  return { bridge, listsOfGone, teamListGate };
}

async function openManagement() {
  fireEvent.click(await screen.findByRole("button", { name: "Manage team" }));
  return screen.findByRole("dialog");
}

describe("the teams workspace in the frame", { timeout: 20_000 }, () => {
  it("forgets the invitation code when another team is selected", async () => {
    renderTeams();
    fireEvent.click(screen.getByRole("button", { name: "Team skills" }));
    let sheet = await openManagement();
    fireEvent.change(within(sheet).getByPlaceholderText("name@example.com"), { target: { value: "bo@example.com" } });
    await act(async () => fireEvent.click(within(sheet).getByRole("button", { name: "Create invite" })));
    expect(await within(sheet).findByText("code-for-t1")).toBeTruthy();
    fireEvent.keyDown(sheet, { key: "Escape" });
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());

    fireEvent.keyDown(screen.getByRole("combobox", { name: "Choose a team" }), { key: "Enter" });
    fireEvent.click(await screen.findByRole("option", { name: /Beta/ }));
    sheet = await openManagement();
    expect(within(sheet).getByRole("heading", { name: "Beta" })).toBeTruthy();
    expect(within(sheet).queryByText("code-for-t1")).toBeNull();
    expect(within(sheet).queryByText("Invite code")).toBeNull();
  });

  it("a deleted team leaves the cache before any of its lists is requested again", async () => {
    const { listsOfGone, teamListGate } = renderTeams();
    fireEvent.click(screen.getByRole("button", { name: "Team skills" }));
    const sheet = await openManagement();
    // A tab is chosen on the press itself, as a pointer does it.
    fireEvent.mouseDown(within(sheet).getByRole("tab", { name: "Team settings" }));
    fireEvent.click(within(sheet).getByRole("button", { name: /Danger zone/ }));
    fireEvent.click(within(sheet).getByRole("button", { name: "Delete team" }));
    const confirm = await screen.findByRole("alertdialog");
    await act(async () => fireEvent.click(within(confirm).getByRole("button", { name: "Delete team" })));
    await waitFor(() => expect(screen.getByRole("combobox", { name: "Choose a team" }).textContent).toContain("Beta"));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 50)));
    expect(listsOfGone).toEqual([]);
    expect(screen.queryByText("Teams could not be loaded. Check the connection and retry.")).toBeNull();
    await act(async () => teamListGate.resolve());
  });
  it("stays busy until every overlapping team action has ended", async () => {
    setTokenSource(() => "session-token");
    const renamed = deferred<unknown>();
    const removed = deferred<unknown>();
    installFakeBridge(async (name) => {
      switch (name) {
        case "scan_skills":
          return { skills: [], roots: [], issues: [] };
        case "server_status":
          return { status: "ok", service: "n" };
        case "list_teams":
          return { teams: [team("t1", "Alpha")], total: 1 };
        case "list_team_skills":
          return { skills: [], total: 0 };
        case "list_team_members":
          return { members: [], total: 0 };
        case "update_team_name":
          return renamed.promise;
        case "remove_team_member":
          return removed.promise;
        default:
          throw `command ${name} is not available in this build`;
      }
    });
    const client = createQueryClient();
    client.setDefaultOptions({ queries: { ...client.getDefaultOptions().queries, retry: false } });
    const wrapper = ({ children }: { children: ReactNode }) => (
      <QueryClientProvider client={client}>{children}</QueryClientProvider>
    );
    const { result } = renderHook(() => useFrame({ currentUserId: "user_1" }), { wrapper });
    act(() => result.current.setView("teams"));
    await waitFor(() => expect(result.current.teams.selectedTeamId).toBe("t1"));

    let rename!: Promise<boolean>;
    let remove!: Promise<boolean>;
    act(() => {
      rename = result.current.teams.onUpdateTeamName("Alpha 2");
      remove = result.current.teams.onRemoveMember("user_2");
    });
    expect(result.current.teams.busy).toBe(true);
    await act(async () => renamed.resolve(null));
    expect(await rename).toBe(true);
    expect(result.current.teams.busy).toBe(true);
    await act(async () => removed.reject("forbidden"));
    expect(await remove).toBe(false);
    expect(result.current.teams.busy).toBe(false);
  });
});
