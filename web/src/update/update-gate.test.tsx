import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import { reloadPage } from "@/lib/deadline";
import { OptionalShellUpdateButton } from "./optional-shell-update-button";
import { FOCUS_CHECK_MIN_GAP_MS } from "./schedule";
import { CHECKING_DEADLINE_MS, FIRST_CHECK_CEILING_MS, UpdateGate } from "./update-gate";
import { UPDATE_STATUS_EVENT, type UpdateStatus } from "./update-status";

vi.mock("@/lib/deadline", async (importOriginal) => ({
  ...(await importOriginal<typeof import("@/lib/deadline")>()),
  reloadPage: vi.fn(),
}));

afterEach(() => {
  vi.useRealTimers();
});

const status = (fields: Partial<UpdateStatus> = {}): UpdateStatus => ({
  enabled: true,
  decision: "none",
  state: "idle",
  ...fields,
});

type Handler = (args?: Record<string, unknown>) => Promise<unknown>;

function bridgeWith(handlers: Record<string, Handler>) {
  return installFakeBridge((name, args) =>
    handlers[name] ? handlers[name](args) : Promise.reject(`command ${name} not found`),
  );
}

const calls = (invoke: ReturnType<typeof installFakeBridge>["invoke"], name: string) =>
  invoke.mock.calls.filter(([command]) => command === name).length;

function renderGate(releaseId?: string) {
  return render(
    <UpdateGate releaseId={releaseId}>
      <p>application</p>
      <OptionalShellUpdateButton />
    </UpdateGate>,
  );
}

const flush = () => act(() => vi.advanceTimersByTimeAsync(0));
const fire = (type: string) => act(() => void window.dispatchEvent(new Event(type)));

describe("what the update gate shows", () => {
  it.each([
    ["disabled", status({ enabled: false, decision: "required-shell" }), null, "application"],
    ["up to date", status(), status(), "application"],
    ["local-only", status(), status({ decision: "local-only" }), "banner"],
    ["optional shell", status(), status({ decision: "optional-shell" }), "optional"],
    ["optional web, idle", status(), status({ decision: "optional-web" }), "application"],
    ["required shell", status(), status({ decision: "required-shell", targetVersion: "2.0.0" }), "required-shell"],
    ["required web", status(), status({ decision: "required-web", targetVersion: "web-9" }), "required-web"],
  ] as const)("%s", async (_name, initial, checked, expected) => {
    const { invoke } = bridgeWith({
      desktop_update_status: async () => initial,
      check_desktop_updates: async () => checked,
    });
    renderGate();
    if (expected === "required-shell") {
      expect(
        await screen.findByText("This desktop shell is no longer supported. Install 2.0.0 to continue."),
      ).toBeTruthy();
      expect(screen.queryByText("application")).toBeNull();
      return;
    }
    if (expected === "required-web") {
      expect(
        await screen.findByText("This interface version is no longer supported. Update to web-9 to continue."),
      ).toBeTruthy();
      expect(screen.queryByText("application")).toBeNull();
      return;
    }
    expect(await screen.findByText("application")).toBeTruthy();
    expect(screen.queryByText("Checking and applying interface updates…")).toBeNull();
    expect(screen.queryByRole("status") !== null).toBe(expected === "banner");
    expect(screen.queryByRole("button", { name: "New version available — update now" }) !== null).toBe(
      expected === "optional",
    );
    expect(calls(invoke, "check_desktop_updates")).toBe(checked ? 1 : 0);
  });

  it("is transparent outside the desktop shell", () => {
    renderGate();
    expect(screen.getByText("application")).toBeTruthy();
  });

  it("shows the application when the status request fails", async () => {
    const { invoke } = bridgeWith({ desktop_update_status: () => Promise.reject("desktop update state is poisoned") });
    renderGate();
    expect(await screen.findByText("application")).toBeTruthy();
    expect(calls(invoke, "check_desktop_updates")).toBe(0);
  });

  it("refetches the status after a failed first check and shows the code on the required screen", async () => {
    const { invoke } = bridgeWith({
      desktop_update_status: async () => status({ decision: "required-web", targetVersion: "web-3" }),
      check_desktop_updates: () => Promise.reject("policy download failed: POLICY_FETCH_FAILED"),
    });
    renderGate();
    expect(
      await screen.findByText("The update did not complete (POLICY_FETCH_FAILED). Check the connection and retry."),
    ).toBeTruthy();
    expect(calls(invoke, "desktop_update_status")).toBe(2);
  });

  it("keeps the checking screen after a first check that applies a web bundle, until the deadline", async () => {
    vi.useFakeTimers();
    bridgeWith({
      desktop_update_status: async () => status(),
      check_desktop_updates: async () => status({ decision: "optional-web", state: "applying" }),
    });
    renderGate();
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(CHECKING_DEADLINE_MS - 1));
    expect(screen.getByText("Checking and applying interface updates…")).toBeTruthy();
    expect(screen.queryByText("application")).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.queryByText("Checking and applying interface updates…")).toBeNull();
    screen.getByRole("button", { name: "Retry" }).click();
    expect(reloadPage).toHaveBeenCalledTimes(1);
  });
});

describe("first check", () => {
  it.each(["focus", "online"])(
    "treats a check that %s starts before the status answered as the first check",
    async (trigger) => {
      const initial = deferred<UpdateStatus>();
      const check = deferred<UpdateStatus>();
      const { invoke } = bridgeWith({
        desktop_update_status: () => initial.promise,
        check_desktop_updates: () => check.promise,
      });
      renderGate();
      fire(trigger);
      // The start's own check is dropped: the triggered one still runs.
      await act(async () => initial.resolve(status()));
      await act(async () => check.resolve(status({ decision: "optional-web", state: "applying" })));
      // The updater is replacing the window: the application must not show.
      expect(screen.getByText("Checking and applying interface updates…")).toBeTruthy();
      expect(screen.queryByText("application")).toBeNull();
      expect(calls(invoke, "check_desktop_updates")).toBe(1);
    },
  );
});

describe("checking screen time-out", () => {
  it("never times out while a check runs, and counts from the last answer or status event", async () => {
    vi.useFakeTimers();
    const check = deferred<UpdateStatus>();
    const { emit } = bridgeWith({
      desktop_update_status: async () => status(),
      check_desktop_updates: () => check.promise,
    });
    renderGate();
    await flush();
    // A slow policy request and a long download are legitimate.
    await act(() => vi.advanceTimersByTimeAsync(3 * CHECKING_DEADLINE_MS));
    expect(screen.getByText("Checking and applying interface updates…")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();

    await act(async () => check.resolve(status({ decision: "optional-web", state: "applying" })));
    await act(() => vi.advanceTimersByTimeAsync(CHECKING_DEADLINE_MS - 1000));
    act(() => emit(UPDATE_STATUS_EVENT, status({ decision: "optional-web", state: "applying" })));
    await act(() => vi.advanceTimersByTimeAsync(CHECKING_DEADLINE_MS - 1));
    expect(screen.queryByRole("button", { name: "Retry" })).toBeNull();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole("button", { name: "Retry" })).toBeTruthy();
  });
});

describe("first check ceiling", () => {
  it("lets the person in with the interface they have once the first check runs too long", async () => {
    vi.useFakeTimers();
    const check = deferred<UpdateStatus>();
    bridgeWith({
      desktop_update_status: async () => status(),
      check_desktop_updates: () => check.promise,
    });
    renderGate();
    await flush();
    await act(() => vi.advanceTimersByTimeAsync(FIRST_CHECK_CEILING_MS - 1));
    expect(screen.getByText("Checking and applying interface updates…")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText("application")).toBeTruthy();
    // The check still ends as usual behind it.
    await act(async () => check.resolve(status({ decision: "required-web", state: "error", targetVersion: "web-9" })));
    expect(screen.queryByText("application")).toBeNull();
  });
});

describe("required update screen", () => {
  it("installs a required shell update with progress, then shows the failure code", async () => {
    const install = deferred<UpdateStatus>();
    const { invoke, emit } = bridgeWith({
      desktop_update_status: async () => status({ decision: "required-shell", targetVersion: "2.0.0" }),
      check_desktop_updates: async () => status({ decision: "required-shell", targetVersion: "2.0.0" }),
      install_shell_update: () => install.promise,
    });
    renderGate();
    await userEvent.click(await screen.findByRole("button", { name: "Download and install" }));
    expect(screen.getByRole("button", { name: "Updating" }).hasAttribute("disabled")).toBe(true);
    act(() =>
      emit(
        UPDATE_STATUS_EVENT,
        status({ decision: "required-shell", state: "downloading", progress: { downloaded: 5, total: 8 } }),
      ),
    );
    expect(screen.getByRole("button", { name: "Downloading 62%" }).hasAttribute("disabled")).toBe(true);
    await act(async () => install.reject("installer checksum mismatch: INSTALLER_DIGEST_MISMATCH"));
    expect(
      await screen.findByText(
        "The update did not complete (INSTALLER_DIGEST_MISMATCH). Check the connection and retry.",
      ),
    ).toBeTruthy();
    expect(screen.getByRole("button", { name: "Download and install" })).toBeTruthy();
    expect(calls(invoke, "install_shell_update")).toBe(1);
    expect(calls(invoke, "check_desktop_updates")).toBe(1);
  });

  // The statuses as the updater sends them, every field included.
  const shellStatus = (fields: Record<string, unknown>) => ({
    state: "available",
    decision: "required-shell",
    enabled: true,
    shellVersion: "0.2.3",
    webSequence: 1,
    channel: "stable",
    targetVersion: "2.0.0",
    releaseNotes: "Required.",
    lastCheckedAt: "2026-12-17T06:00:00Z",
    ...fields,
  });

  it("stays busy after a successful install, while the application ends", async () => {
    const install = deferred<unknown>();
    bridgeWith({
      desktop_update_status: async () => shellStatus({}),
      check_desktop_updates: async () => shellStatus({}),
      install_shell_update: () => install.promise,
    });
    renderGate();
    await userEvent.click(await screen.findByRole("button", { name: "Download and install" }));
    await act(async () => install.resolve(shellStatus({ state: "applying" })));
    expect(screen.getByRole("button", { name: "Updating" }).hasAttribute("disabled")).toBe(true);
    expect(screen.queryByText(/The update did not complete/)).toBeNull();
  });

  it.each([
    ["a failed download", "Shell artifact SHA-256 does not match policy", "SHELL_UPDATE_FAILED", "SHELL_UPDATE_FAILED"],
    [
      "an installer that did not start",
      "failed to launch Shell installer: Permission denied (os error 13)",
      "SHELL_INSTALLER_LAUNCH_FAILED",
      "SHELL_INSTALLER_LAUNCH_FAILED",
    ],
    ["a refused call", "no Shell update is available", null, "DESKTOP_UPDATE_OPERATION_FAILED"],
  ])("shows the code the updater recorded for %s", async (_name, text, recorded, shown) => {
    let failed = false;
    const { invoke } = bridgeWith({
      desktop_update_status: async () =>
        failed ? shellStatus(recorded ? { state: "error", errorCode: recorded } : {}) : shellStatus({}),
      check_desktop_updates: async () => shellStatus({}),
      install_shell_update: () => {
        failed = true;
        return Promise.reject(text);
      },
    });
    renderGate();
    await userEvent.click(await screen.findByRole("button", { name: "Download and install" }));
    expect(
      await screen.findByText(`The update did not complete (${shown}). Check the connection and retry.`),
    ).toBeTruthy();
    expect(calls(invoke, "desktop_update_status")).toBe(2);
    // The call may be made again at once.
    expect(screen.getByRole("button", { name: "Download and install" }).hasAttribute("disabled")).toBe(false);
  });

  it("runs a check for a required web update", async () => {
    const { invoke } = bridgeWith({
      desktop_update_status: async () => status(),
      check_desktop_updates: async () => status({ decision: "required-web" }),
    });
    renderGate();
    await userEvent.click(await screen.findByRole("button", { name: "Download and install" }));
    expect(calls(invoke, "check_desktop_updates")).toBe(2);
    expect(calls(invoke, "install_shell_update")).toBe(0);
  });
});

describe("background checks", () => {
  it("drops focus checks within 15 minutes and an online check while one runs", async () => {
    vi.useFakeTimers();
    let pending: ReturnType<typeof deferred<UpdateStatus>> | null = null;
    const { invoke } = bridgeWith({
      desktop_update_status: async () => status(),
      check_desktop_updates: () => {
        pending = deferred<UpdateStatus>();
        return pending.promise;
      },
    });
    renderGate();
    await flush();
    // The first check is still running: neither trigger starts another.
    fire("online");
    fire("focus");
    expect(calls(invoke, "check_desktop_updates")).toBe(1);
    await act(async () => pending!.resolve(status()));
    expect(screen.getByText("application")).toBeTruthy();

    await act(() => vi.advanceTimersByTimeAsync(FOCUS_CHECK_MIN_GAP_MS - 1000));
    fire("focus");
    fire("focus");
    expect(calls(invoke, "check_desktop_updates")).toBe(1);
    fire("online");
    expect(calls(invoke, "check_desktop_updates")).toBe(2);
    await act(async () => pending!.resolve(status()));
    await act(() => vi.advanceTimersByTimeAsync(FOCUS_CHECK_MIN_GAP_MS));
    fire("focus");
    expect(calls(invoke, "check_desktop_updates")).toBe(3);
  });

  it("starts no check when the gate went away before the status answered", async () => {
    const answer = deferred<UpdateStatus>();
    const { invoke } = bridgeWith({
      desktop_update_status: () => answer.promise,
      check_desktop_updates: async () => status(),
    });
    renderGate().unmount();
    await act(async () => answer.resolve(status()));
    expect(calls(invoke, "check_desktop_updates")).toBe(0);
  });

  it("still asks the updater when updates are disabled", async () => {
    vi.useFakeTimers();
    const { invoke } = bridgeWith({
      desktop_update_status: async () => status({ enabled: false }),
      check_desktop_updates: async () => status({ enabled: false }),
    });
    renderGate();
    await flush();
    expect(calls(invoke, "check_desktop_updates")).toBe(0);
    fire("focus");
    await flush();
    expect(calls(invoke, "check_desktop_updates")).toBe(1);
    expect(screen.getByText("application")).toBeTruthy();
  });
});

describe("renderer-ready report", () => {
  it("is never sent without a well-formed release id", async () => {
    const { invoke } = bridgeWith({
      desktop_update_status: async () => status({ enabled: false }),
    });
    render(
      <>
        <UpdateGate releaseId="" />
        <UpdateGate releaseId="web-01-abcdef0" />
        <UpdateGate releaseId="web-3-ABCDEF0" />
      </>,
    );
    await act(async () => {});
    expect(calls(invoke, "report_web_renderer_ready")).toBe(0);
  });

  it("is sent once for a build with a release id, however often the gate mounts", async () => {
    const { invoke } = bridgeWith({
      desktop_update_status: async () => status({ enabled: false }),
      report_web_renderer_ready: async () => status({ decision: "local-only" }),
    });
    const view = render(
      <StrictMode>
        <UpdateGate releaseId="web-12-0123abc">
          <p>application</p>
        </UpdateGate>
      </StrictMode>,
    );
    // The report's answer replaces the status (now enabled, local-only).
    expect(await screen.findByRole("status")).toBeTruthy();
    view.unmount();
    renderGate("web-12-0123abc");
    await act(async () => {});
    expect(invoke.mock.calls.filter(([name]) => name === "report_web_renderer_ready")).toEqual([
      ["report_web_renderer_ready", { releaseId: "web-12-0123abc" }],
    ]);
  });
});
