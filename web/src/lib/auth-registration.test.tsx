import { act, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, expect, it, vi } from "vitest";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import { useAuthRegistration, type AuthRegistration } from "./auth-registration";
import { invokeAuthenticated, setTokenSource, setUnauthorizedHandler } from "./commands";

afterEach(() => {
  setTokenSource(null);
  setUnauthorizedHandler(null);
});

function Gate(props: AuthRegistration) {
  useAuthRegistration(props);
  return null;
}

const flush = () => new Promise((resolve) => setTimeout(resolve, 0));

it("keeps the pending refresh and sign-out across re-renders with new closures", async () => {
  installFakeBridge(() => Promise.reject("norvelta_http_error:401"));
  const refresh = deferred<string>();
  const tokenCalls: Array<unknown> = [];
  const signOuts = vi.fn();
  // The provider hands out new function objects on every render.
  const props = (): AuthRegistration => ({
    signedIn: true,
    sessionId: "sess_1",
    getToken: async (options) => {
      tokenCalls.push(options);
      return options?.skipCache ? refresh.promise : "cached";
    },
    signOut: () => signOuts(),
  });

  const view = render(<Gate {...props()} />);
  const first = expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
  const second = expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
  await flush();
  view.rerender(<Gate {...props()} />);
  await act(async () => refresh.resolve("fresh"));
  view.rerender(<Gate {...props()} />);

  await first;
  await second;
  expect(tokenCalls.filter((options) => (options as { skipCache?: boolean } | undefined)?.skipCache)).toHaveLength(1);
  expect(signOuts).toHaveBeenCalledTimes(1);
});

it("clears the registers when signed out and starts afresh for a new session", async () => {
  const { invoke } = installFakeBridge(async () => "ok");
  const base = { getToken: async () => "t1", signOut: () => {} };
  const view = render(<Gate signedIn sessionId="a" {...base} />);
  await invokeAuthenticated("list_teams");
  expect(invoke).toHaveBeenLastCalledWith("list_teams", { authToken: "t1" });

  view.rerender(<Gate signedIn={false} sessionId={null} {...base} />);
  await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });

  view.rerender(<Gate signedIn sessionId="b" getToken={async () => "t2"} signOut={() => {}} />);
  await invokeAuthenticated("list_teams");
  expect(invoke).toHaveBeenLastCalledWith("list_teams", { authToken: "t2" });
});

it("forgets the session's token getter and sign-out when the gate goes away", async () => {
  const { invoke } = installFakeBridge(() => Promise.reject("norvelta_http_error:401"));
  const getToken = vi.fn(async () => "t1");
  const signOut = vi.fn();
  // Strict mode mounts, unmounts and mounts again: the registration survives.
  const view = render(
    <StrictMode>
      <Gate signedIn sessionId="a" getToken={getToken} signOut={signOut} />
    </StrictMode>,
  );
  await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
  expect(invoke).toHaveBeenCalledTimes(2);
  expect(signOut).toHaveBeenCalledTimes(1);

  // A desktop sign-out replaces the gate by the sign-in screen without
  // rendering it signed out first.
  view.unmount();
  getToken.mockClear();
  await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
  expect(getToken).not.toHaveBeenCalled();
  expect(invoke).toHaveBeenCalledTimes(2);
  expect(signOut).toHaveBeenCalledTimes(1);
});

it("keeps the registration of a gate that took over before the old one went away", async () => {
  const { invoke } = installFakeBridge(async () => "ok");
  const base = { signedIn: true, signOut: () => {} };
  const view = render(<Gate key="a" sessionId="a" getToken={async () => "t1"} {...base} />);
  view.rerender(<Gate key="b" sessionId="b" getToken={async () => "t2"} {...base} />);
  await invokeAuthenticated("list_teams");
  expect(invoke).toHaveBeenLastCalledWith("list_teams", { authToken: "t2" });
});
