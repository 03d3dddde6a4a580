import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import i18next from "i18next";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invokeAuthenticated, setTokenSource, setUnauthorizedHandler } from "@/lib/commands";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import { reloadPage } from "@/lib/deadline";
import { DESKTOP_AUTH_TICKET_EVENT, DesktopSignInScreen } from "./desktop-sign-in-screen";
import { clerk, failClerkLoad, loadClerk, providerError, resetFakeClerk, signInAs } from "./fake-clerk";
import { SIGN_IN_LOADING_TIMEOUT_MS } from "./signed-in-gate";

vi.mock("@clerk/react", async () => (await import("./fake-clerk")).fakeClerkModule);
vi.mock("@/lib/deadline", async (importOriginal) => ({
  ...(await importOriginal<typeof import("@/lib/deadline")>()),
  reloadPage: vi.fn(),
}));

type Handler = (args?: Record<string, unknown>) => Promise<unknown>;

function bridgeWith(handlers: Record<string, Handler>) {
  return installFakeBridge((name, args) =>
    handlers[name] ? handlers[name](args) : Promise.reject(`command ${name} not found`),
  );
}

/** The native side's pending ticket: each take hands it out once. */
function ticketStore(initial: string | null = null) {
  let stored = initial;
  return {
    put: (ticket: string) => (stored = ticket),
    take: async () => {
      const ticket = stored;
      stored = null;
      return ticket;
    },
  };
}

/** A ticket redemption that signs the user in, as the provider would. */
function completingTicket() {
  clerk.signIn!.ticket.mockImplementation(async () => {
    clerk.signIn!.status = "complete";
    return { error: null };
  });
  clerk.signIn!.finalize.mockImplementation(async () => {
    signInAs("user_1", "sess_1");
    return { error: null };
  });
}

const settle = () => act(async () => {});

beforeEach(() => {
  resetFakeClerk();
});
afterEach(() => {
  vi.useRealTimers();
  setTokenSource(null);
  setUnauthorizedHandler(null);
});

describe("desktop sign-in: tickets", () => {
  it("redeems a ticket stored before the screen mounted, once, and shows the application", async () => {
    const store = ticketStore("tkt_early");
    const { invoke } = bridgeWith({
      take_desktop_auth_ticket: store.take,
      current_user: async () => ({ userId: "user_1", email: "a@example.com", displayName: "A" }),
    });
    completingTicket();
    render(
      <DesktopSignInScreen>
        <p>application</p>
      </DesktopSignInScreen>,
    );
    expect(await screen.findByText("application")).toBeTruthy();
    expect(clerk.signIn!.ticket.mock.calls).toEqual([[{ ticket: "tkt_early" }]]);
    expect(clerk.signIn!.finalize).toHaveBeenCalledTimes(1);
    // The signed-in gate handed the session token to the command client.
    expect(invoke).toHaveBeenCalledWith("current_user", { authToken: "token" });
  });

  it("leaves the command client without the session once the user signed out", async () => {
    bridgeWith({ current_user: async () => ({ userId: "user_1", email: "a@example.com", displayName: "A" }) });
    signInAs("user_1", "sess_1");
    render(
      <DesktopSignInScreen>
        <p>application</p>
      </DesktopSignInScreen>,
    );
    expect(await screen.findByText("application")).toBeTruthy();
    await act(async () => clerk.auth.signOut());
    expect(screen.getByRole("button", { name: "Sign in with default browser" })).toBeTruthy();
    clerk.auth.getToken.mockClear();
    await expect(invokeAuthenticated("list_teams")).rejects.toMatchObject({ status: 401 });
    expect(clerk.auth.getToken).not.toHaveBeenCalled();
    expect(clerk.auth.signOut).toHaveBeenCalledTimes(1);
  });

  it("redeems once when the ticket event races the take after registration", async () => {
    const takes: Array<ReturnType<typeof deferred<string | null>>> = [];
    const { emit } = bridgeWith({
      take_desktop_auth_ticket: () => {
        takes.push(deferred<string | null>());
        return takes[takes.length - 1].promise;
      },
    });
    render(<DesktopSignInScreen />);
    await settle();
    expect(takes).toHaveLength(1);
    act(() => emit(DESKTOP_AUTH_TICKET_EVENT));
    expect(takes).toHaveLength(2);
    // The native side hands the ticket to whichever take it answers first.
    await act(async () => {
      takes[1].resolve("tkt_race");
      takes[0].resolve(null);
    });
    expect(clerk.signIn!.ticket.mock.calls).toEqual([[{ ticket: "tkt_race" }]]);
  });

  it("ignores a redemption requested while one runs", async () => {
    const redemption = deferred<{ error: unknown }>();
    const store = ticketStore();
    const { emit } = bridgeWith({ take_desktop_auth_ticket: store.take });
    clerk.signIn!.ticket.mockImplementation(() => redemption.promise);
    render(<DesktopSignInScreen />);
    await settle();
    store.put("tkt_1");
    await act(async () => emit(DESKTOP_AUTH_TICKET_EVENT));
    expect(screen.getByRole("button", { name: "Completing sign-in" }).hasAttribute("disabled")).toBe(true);
    store.put("tkt_2");
    await act(async () => emit(DESKTOP_AUTH_TICKET_EVENT));
    expect(clerk.signIn!.ticket).toHaveBeenCalledTimes(1);
    await act(async () => redemption.resolve({ error: null }));
    expect(screen.getByRole("button", { name: "Sign in with default browser" })).toBeTruthy();
  });

  it("takes a ticket that arrived before the provider loaded once it has loaded", async () => {
    resetFakeClerk({ loaded: false });
    const store = ticketStore();
    const { invoke, emit } = bridgeWith({
      take_desktop_auth_ticket: store.take,
      current_user: async () => ({ userId: "user_1", email: "a@example.com", displayName: "A" }),
    });
    completingTicket();
    render(
      <DesktopSignInScreen>
        <p>application</p>
      </DesktopSignInScreen>,
    );
    await settle();
    store.put("tkt_early");
    await act(async () => emit(DESKTOP_AUTH_TICKET_EVENT));
    expect(screen.getByText("Connecting securely to sign-in")).toBeTruthy();
    expect(invoke).not.toHaveBeenCalledWith("take_desktop_auth_ticket", undefined);
    await act(async () => loadClerk());
    expect(await screen.findByText("application")).toBeTruthy();
    expect(clerk.signIn.ticket.mock.calls).toEqual([[{ ticket: "tkt_early" }]]);
    expect(invoke.mock.calls.filter(([name]) => name === "take_desktop_auth_ticket")).toHaveLength(1);
  });

  it("leaves the ticket with the native side when the provider fails to load", async () => {
    vi.useFakeTimers();
    resetFakeClerk({ loaded: false });
    const store = ticketStore("tkt_kept");
    const { invoke, emit } = bridgeWith({ take_desktop_auth_ticket: store.take });
    render(<DesktopSignInScreen />);
    await act(async () => failClerkLoad());
    await act(async () => emit(DESKTOP_AUTH_TICKET_EVENT));
    await act(() => vi.advanceTimersByTimeAsync(SIGN_IN_LOADING_TIMEOUT_MS));
    expect(screen.getByText("Sign-in is taking too long")).toBeTruthy();
    // The reload that Retry offers starts afresh and still finds the ticket.
    expect(invoke).not.toHaveBeenCalled();
    expect(clerk.signIn.ticket).not.toHaveBeenCalled();
    expect(await store.take()).toBe("tkt_kept");
  });

  it("removes the listener at once when registration finishes after unmount", async () => {
    const registration = deferred<() => boolean>();
    const unlisten = vi.fn(() => true);
    const { invoke, listen } = bridgeWith({});
    listen.mockImplementation(() => registration.promise);
    const view = render(<DesktopSignInScreen />);
    view.unmount();
    await act(async () => registration.resolve(unlisten));
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe("desktop sign-in: what the screen says", () => {
  afterEach(() => act(async () => void (await i18next.changeLanguage("en-US"))));

  it("shows the incomplete text after a redeemed ticket and keeps the reopen button", async () => {
    const store = ticketStore();
    const { emit, invoke } = bridgeWith({
      take_desktop_auth_ticket: store.take,
      start_desktop_browser_sign_in: async () => null,
    });
    clerk.signIn!.status = "needs_second_factor";
    render(<DesktopSignInScreen />);
    await userEvent.click(await screen.findByRole("button", { name: "Sign in with default browser" }));
    expect(invoke).toHaveBeenCalledWith("start_desktop_browser_sign_in", {
      authenticationUrl: expect.stringMatching(/\/desktop-browser-auth$/),
    });
    await userEvent.click(screen.getByRole("button", { name: "Reopen default browser" }));
    expect(invoke.mock.calls.filter(([name]) => name === "start_desktop_browser_sign_in")).toHaveLength(2);
    store.put("tkt_1");
    await act(async () => emit(DESKTOP_AUTH_TICKET_EVENT));
    expect(screen.getByRole("alert").textContent).toBe(
      "Additional verification is required. Complete sign-in again in the browser.",
    );
    expect(clerk.signIn!.finalize).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Reopen default browser" })).toBeTruthy();
  });

  // What the user reads for each failure, in both languages: a catalogue
  // sentence that says what to do, and the program's or the provider's own
  // words beneath it as a detail.
  const sentences = {
    failed: {
      "en-US": "Sign-in did not complete. Reopen the browser and try again.",
      "zh-CN": "登录未完成。请重新打开浏览器再试一次。",
    },
    ticketExpired: {
      "en-US": "This sign-in has expired or was already used. Sign in with the default browser again.",
      "zh-CN": "这次登录已过期或已被使用。请重新使用默认浏览器登录。",
    },
    browserFailed: {
      "en-US":
        "Norvelta could not open your default browser. Choose a default web browser in the system settings, then try again.",
      "zh-CN": "Norvelta 无法打开默认浏览器。请在系统设置中选择默认浏览器，然后重试。",
    },
    pageRefused: {
      "en-US":
        "This version of Norvelta does not accept its sign-in page address, so sign-in cannot start. Install the latest release.",
      "zh-CN": "当前版本的 Norvelta 不接受它的登录页面地址，无法开始登录。请安装最新版本。",
    },
    serviceStopped: {
      "en-US": "Norvelta's sign-in service is not running. Quit Norvelta and open it again, then sign in.",
      "zh-CN": "Norvelta 的登录服务没有运行。请退出 Norvelta 后重新打开，然后再登录。",
    },
  } as const;
  type Failing = { browser: string } | { take: string } | { ticket: unknown };
  const cases: Array<[string, Failing, keyof typeof sentences, string | null]> = [
    [
      "the browser cannot start",
      { browser: "Failed to open the default browser: No such file or directory (os error 2)" },
      "browserFailed",
      "Failed to open the default browser: No such file or directory (os error 2)",
    ],
    [
      "the sign-in page is not trusted",
      { browser: "Desktop browser sign-in URL is not trusted" },
      "pageRefused",
      "Desktop browser sign-in URL is not trusted",
    ],
    [
      "the sign-in service is not running",
      { browser: "Desktop authentication runtime is not ready" },
      "serviceStopped",
      "Desktop authentication runtime is not ready",
    ],
    [
      "a failed take",
      { take: "Desktop authentication state is unavailable" },
      "failed",
      "Desktop authentication state is unavailable",
    ],
    [
      "an expired ticket",
      {
        ticket: providerError("ticket_invalid", "is invalid", "The sign-in ticket is invalid or has expired."),
      },
      "ticketExpired",
      "The sign-in ticket is invalid or has expired.",
    ],
    [
      "another provider error",
      { ticket: providerError("session_exists", "You are already signed in.", "You're already signed in.") },
      "failed",
      "You're already signed in.",
    ],
    [
      "a provider error without long message",
      { ticket: providerError("form_invalid", "Ticket invalid") },
      "failed",
      "Ticket invalid",
    ],
    ["an ordinary error", { ticket: new Error("network down") }, "failed", "network down"],
    ["a provider error without words", { ticket: { errors: [{ code: "x" }] } }, "failed", null],
  ];

  it.each(
    cases.flatMap(([name, failing, sentence, detail]) =>
      (["en-US", "zh-CN"] as const).map((language) => ({ name, language, failing, sentence, detail })),
    ),
  )("$language: $name", async ({ language, failing, sentence, detail }) => {
    await i18next.changeLanguage(language);
    const store = ticketStore("take" in failing || "ticket" in failing ? "tkt" : null);
    bridgeWith({
      take_desktop_auth_ticket: "take" in failing ? () => Promise.reject(failing.take) : store.take,
      start_desktop_browser_sign_in: "browser" in failing ? () => Promise.reject(failing.browser) : async () => null,
    });
    if ("ticket" in failing) clerk.signIn!.ticket.mockResolvedValue({ error: failing.ticket });
    render(<DesktopSignInScreen />);
    const open = language === "en-US" ? "Sign in with default browser" : "使用默认浏览器登录";
    if ("browser" in failing) await userEvent.click(await screen.findByRole("button", { name: open }));
    const alert = await screen.findByRole("alert");
    expect(alert.querySelector("p")?.textContent).toBe(sentences[sentence][language]);
    expect(alert.querySelector("[data-slot=failure-detail]")?.textContent ?? null).toBe(detail);
    // Whatever failed, the button offers the first sign-in again.
    expect(screen.getByRole("button", { name: open })).toBeTruthy();
  });

  it("offers a reload when the provider does not load in time", async () => {
    vi.useFakeTimers();
    bridgeWith({ take_desktop_auth_ticket: async () => null });
    resetFakeClerk({ loaded: false });
    render(<DesktopSignInScreen />);
    await act(() => vi.advanceTimersByTimeAsync(7999));
    expect(screen.getByText("Connecting securely to sign-in")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText("Sign-in is taking too long")).toBeTruthy();
    screen.getByRole("button", { name: "Retry" }).click();
    expect(reloadPage).toHaveBeenCalledTimes(1);
  });
});
