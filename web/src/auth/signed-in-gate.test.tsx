import { useQueryClient } from "@tanstack/react-query";
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTokenSource, setUnauthorizedHandler } from "@/lib/commands";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import { clerk, resetFakeClerk, signInAs, updateClerk } from "./fake-clerk";
import { SignedInGate, SIGN_IN_LOADING_TIMEOUT_MS } from "./signed-in-gate";

vi.mock("@clerk/react", async () => (await import("./fake-clerk")).fakeClerkModule);

const PROFILE = { userId: "user_1", email: "a@example.com", displayName: "A" };

beforeEach(() => {
  resetFakeClerk();
});
afterEach(() => {
  vi.useRealTimers();
  setTokenSource(null);
  setUnauthorizedHandler(null);
});

function renderGate() {
  return render(
    <SignedInGate>
      <p>application</p>
    </SignedInGate>,
  );
}

describe("server check", () => {
  it.each([
    ["success", async () => PROFILE, "application"],
    [
      "503 naming AUTH_MODE",
      () => Promise.reject("norvelta_http_error:503:AUTH_MODE is not clerk"),
      "Server sign-in configuration mismatch",
    ],
    [
      "503 without AUTH_MODE",
      () => Promise.reject("norvelta_http_error:503:maintenance"),
      "Sign-in could not be verified",
    ],
    ["500", () => Promise.reject("norvelta_http_error:500"), "Sign-in could not be verified"],
    ["a transport failure", () => Promise.reject("server request timed out"), "Sign-in could not be verified"],
  ])("%s shows %s", async (_name, answer, heading) => {
    installFakeBridge((name) => (name === "current_user" ? answer() : Promise.reject("unexpected")));
    signInAs("user_1", "sess_1");
    renderGate();
    expect(await screen.findByText(heading)).toBeTruthy();
  });

  it("checks again on Retry and signs the session out from the problem screen", async () => {
    const answers = [Promise.reject("server is unavailable"), Promise.resolve(PROFILE)];
    const { invoke } = installFakeBridge(() => answers.shift()!);
    signInAs("user_1", "sess_1");
    renderGate();
    await userEvent.click(await screen.findByRole("button", { name: "Retry" }));
    expect(await screen.findByText("application")).toBeTruthy();
    expect(invoke).toHaveBeenCalledTimes(2);

    // A fresh check for a new session, which fails; Sign out ends that session.
    answers.push(Promise.reject("server is unavailable"));
    act(() => signInAs("user_1", "sess_2"));
    await userEvent.click(await screen.findByRole("button", { name: "Sign out" }));
    expect(clerk.auth.signOut).toHaveBeenCalledWith({ sessionId: "sess_2" });
    expect(await screen.findByRole("button", { name: "Send code" })).toBeTruthy();
  });

  it("drops the answer of a session's check once another session took over", async () => {
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    const answers = [first.promise, second.promise];
    installFakeBridge(() => answers.shift()!);
    signInAs("user_1", "sess_1");
    renderGate();
    await act(async () => {});
    act(() => signInAs("user_2", "sess_2"));
    await act(async () => first.resolve(PROFILE));
    expect(screen.queryByText("application")).toBeNull();
    expect(screen.getByText("Connecting securely to sign-in")).toBeTruthy();
    await act(async () => second.reject("norvelta_http_error:503:AUTH_MODE=none"));
    expect(screen.getByText("Server sign-in configuration mismatch")).toBeTruthy();
  });

  it("ignores a current_user answer that arrives after the gate went away", async () => {
    const answer = deferred<unknown>();
    installFakeBridge(() => answer.promise);
    const errors = vi.spyOn(console, "error");
    signInAs("user_1", "sess_1");
    const view = renderGate();
    view.unmount();
    await act(async () => answer.resolve(PROFILE));
    expect(errors).not.toHaveBeenCalled();
    expect(document.body.textContent).toBe("");
  });

  it("gives each session its own query cache and drops it on sign-out", async () => {
    installFakeBridge(async () => PROFILE);
    const clients: Array<ReturnType<typeof useQueryClient>> = [];
    function Probe() {
      const client = useQueryClient();
      if (!clients.includes(client)) clients.push(client);
      client.setQueryData(["teams"], { teams: [], total: 0 });
      return <p>application</p>;
    }
    signInAs("user_1", "sess_1");
    render(
      <SignedInGate>
        <Probe />
      </SignedInGate>,
    );
    await screen.findByText("application");
    await act(async () => clerk.auth.signOut());
    expect(clients).toHaveLength(1);
    expect(clients[0].getQueryData(["teams"])).toBeUndefined();
  });
});

describe("signed-in gate", () => {
  it("switches the loading screen to its timed-out form after 8 s and leaves it when loaded", async () => {
    vi.useFakeTimers();
    updateClerk((state) => (state.auth.isLoaded = false));
    renderGate();
    await act(() => vi.advanceTimersByTimeAsync(SIGN_IN_LOADING_TIMEOUT_MS - 1));
    expect(screen.getByText("Connecting securely to sign-in")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText("Sign-in is taking too long")).toBeTruthy();
    expect(
      screen.getByText("Check your network connection and retry. Contact Norvelta support if the problem continues."),
    ).toBeTruthy();
    act(() => updateClerk((state) => (state.auth.isLoaded = true)));
    expect(screen.getByRole("button", { name: "Send code" })).toBeTruthy();
  });

  it("gives the command client the session's token and signs that session out after repeated 401s", async () => {
    const { invoke } = installFakeBridge(() => Promise.reject("norvelta_http_error:401"));
    signInAs("user_1", "sess_1");
    renderGate();
    expect(await screen.findByText("Send code")).toBeTruthy();
    expect(invoke.mock.calls).toEqual([
      ["current_user", { authToken: "token" }],
      ["current_user", { authToken: "token" }],
    ]);
    expect(clerk.auth.getToken).toHaveBeenCalledWith({ skipCache: true });
    expect(clerk.auth.signOut).toHaveBeenCalledWith({ sessionId: "sess_1" });
  });
});
