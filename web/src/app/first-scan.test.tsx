// The local scan asked for at start-up, while the provider's script loads,
// and handed to the page's first local skill list.
import { QueryClient } from "@tanstack/react-query";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { takeFirstScan } from "@/lib/first-scan";
import { localSkillsQuery } from "@/library/library-queries";
import { installFakeBridge } from "@/test/fake-bridge";
import { startRenderer } from "./start";

// The provider itself is not under test here: its root renders nothing.
vi.mock("@clerk/react", async (original) => ({
  ...(await original<typeof import("@clerk/react")>()),
  ClerkProvider: () => null,
}));

const LIVE = { publishableKey: "pk_live_Y2xlcmsuZXhhbXBsZS5jb20k", frontendApiUrl: "https://clerk.example.com" };
const UNCONFIGURED = { publishableKey: "pk_test_abc", frontendApiUrl: "https://clerk.example.com" };
const PROXY = { proxyUrl: "http://127.0.0.1:19886/clerk" };
const UPDATES_OFF = { enabled: false, decision: "none", state: "idle" };

const scanOf = (name: string) => ({
  skills: [{ name, description: "", path: `/home/u/.agents/skills/${name}/SKILL.md` }],
  roots: [],
  issues: [],
});

const reactGlobals = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
let roots: Array<{ unmount(): void }> = [];
beforeEach(() => {
  reactGlobals.IS_REACT_ACT_ENVIRONMENT = false;
});
afterEach(() => {
  roots.forEach((root) => root.unmount());
  roots = [];
  document.body.innerHTML = "";
  reactGlobals.IS_REACT_ACT_ENVIRONMENT = true;
  // Nothing carries over to the next test.
  takeFirstScan()?.catch(() => {});
  delete window.__NORVELTA__;
});

async function start(settings = LIVE) {
  const element = document.createElement("div");
  element.id = "root";
  document.body.appendChild(element);
  const root = await startRenderer(element, settings);
  if (root) roots.push(root);
}

const firstList = (client = new QueryClient()) => client.fetchQuery({ ...localSkillsQuery(), retry: false });
const scanCalls = (invoke: ReturnType<typeof vi.fn>) => invoke.mock.calls.filter(([name]) => name === "scan_skills");

describe("the first scan", () => {
  it("is asked for at start-up inside the shell and answers the first list alone", async () => {
    let scans = 0;
    const { invoke } = installFakeBridge(async (name) => {
      if (name === "start_desktop_auth_runtime") return PROXY;
      if (name === "scan_skills") return scanOf(`skill-${++scans}`);
      return UPDATES_OFF;
    });
    await start();
    expect(scanCalls(invoke)).toEqual([["scan_skills", { force: false }]]);

    expect((await firstList()).skills[0].name).toBe("skill-1");
    expect(scanCalls(invoke)).toHaveLength(1);
    // A later list (another session's cache) asks again.
    expect((await firstList()).skills[0].name).toBe("skill-2");
    expect(scanCalls(invoke)).toHaveLength(2);
  });

  it("hands its failure to the first list unchanged; the next list scans again", async () => {
    const failure = "Skill scanner stopped unexpectedly: the job failed";
    let scans = 0;
    installFakeBridge(async (name) => {
      if (name === "start_desktop_auth_runtime") return PROXY;
      if (name === "scan_skills") {
        if (++scans === 1) throw failure;
        return scanOf("again");
      }
      return UPDATES_OFF;
    });
    await start();
    await expect(firstList()).rejects.toBe(failure);
    expect((await firstList()).skills[0].name).toBe("again");
  });

  it.each([
    ["the start failed", LIVE, () => Promise.reject("Failed to bind the desktop authentication service")],
    ["sign-in is not configured", UNCONFIGURED, async () => PROXY],
  ])("is not asked for when %s", async (_case, settings, startAuth) => {
    const { invoke } = installFakeBridge((name) =>
      name === "start_desktop_auth_runtime" ? startAuth() : Promise.resolve(UPDATES_OFF),
    );
    await start(settings);
    expect(scanCalls(invoke)).toHaveLength(0);
    expect(takeFirstScan()).toBeNull();
  });
});
