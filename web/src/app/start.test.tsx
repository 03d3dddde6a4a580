import { ClerkProvider, useAuth } from "@clerk/react";
import { act, render, screen, waitFor } from "@testing-library/react";
import i18next from "i18next";
import { isValidElement, type ReactElement } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge } from "@/test/fake-bridge";
import { CLERK_SCRIPT_PATH } from "@/lib/config";
import { RendererErrorBoundary } from "./error-boundary";
import { FatalErrorScreen } from "./fatal-error-screen";
import { START_TEXT, startRenderer, startScreen } from "./start";

const LIVE = { publishableKey: "pk_live_Y2xlcmsuZXhhbXBsZS5jb20k", frontendApiUrl: "https://clerk.example.com" };
const UNCONFIGURED = { publishableKey: "pk_test_abc", frontendApiUrl: "https://clerk.example.com" };

// startRenderer owns its root like the real page does, so these tests let
// React render outside act() and wait for the screens to appear.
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
});

async function start(settings = LIVE) {
  const element = document.createElement("div");
  element.id = "root";
  document.body.appendChild(element);
  const pending = startRenderer(element, settings).then((root) => root && roots.push(root));
  return { element, done: () => pending };
}

describe("start-up", () => {
  it("shows the start text at once, then the native failure explained with its text beneath", async () => {
    const failure = "Failed to bind the desktop authentication service: Address already in use (os error 98)";
    const answer = deferred<unknown>();
    // The update gate above the fatal screen asks for its status at once;
    // updates are off, so it stands aside without a check.
    const { invoke } = installFakeBridge((name) =>
      name === "start_desktop_auth_runtime"
        ? answer.promise
        : Promise.resolve({ enabled: false, decision: "none", state: "idle" }),
    );
    const { element, done } = await start();
    expect(element.textContent).toBe(START_TEXT);
    expect(invoke).toHaveBeenCalledWith("start_desktop_auth_runtime", { frontendApiUrl: LIVE.frontendApiUrl });
    answer.reject(failure);
    await done();
    expect((await screen.findByRole("heading", {}, { timeout: 5000 })).textContent).toBe("Norvelta 无法启动");
    expect(screen.getByText(/port 19886 on this computer is already in use/)).toBeTruthy();
    expect(screen.getByText(failure).textContent).toBe(failure);
    expect(screen.getByRole("button").textContent).toBe("重新加载");
  });

  it("invokes nothing outside the desktop shell and shows the not-configured screen without a live key", async () => {
    const { done } = await start(UNCONFIGURED);
    await done();
    expect(await screen.findByText("Sign-in is not configured", {}, { timeout: 5000 })).toBeTruthy();
    expect(screen.getByText("This release is missing a Clerk production key and cannot sign in safely.")).toBeTruthy();
  });

  it("shows the not-configured screen in the shell too when the key is not a live key", async () => {
    const { invoke } = installFakeBridge(async () => ({ proxyUrl: "http://127.0.0.1:19886/clerk" }));
    const { done } = await start(UNCONFIGURED);
    await done();
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(await screen.findByText("Sign-in is not configured", {}, { timeout: 5000 })).toBeTruthy();
  });

  it("loads the provider script through the loopback proxy inside the shell", () => {
    const proxyUrl = "http://127.0.0.1:19886/clerk";
    const node = startScreen(
      { desktop: true, failure: null, proxyUrl, scriptUrl: `${proxyUrl}${CLERK_SCRIPT_PATH}` },
      LIVE,
    ) as ReactElement<Record<string, unknown>>;
    expect(isValidElement(node) && node.type).toBe(ClerkProvider);
    expect(node.props).toMatchObject({
      publishableKey: LIVE.publishableKey,
      proxyUrl,
      __internal_clerkJSUrl: "http://127.0.0.1:19886/clerk/npm/@clerk/clerk-js@6/dist/clerk.browser.js",
    });
    const browser = startScreen(
      { desktop: false, failure: null, proxyUrl: undefined, scriptUrl: undefined },
      LIVE,
    ) as ReactElement<Record<string, unknown>>;
    expect(browser.type).toBe(ClerkProvider);
    expect(browser.props.__internal_clerkJSUrl).toBeUndefined();
  });
});

describe("the fatal screen's message", () => {
  afterEach(() => act(async () => void (await i18next.changeLanguage("en-US"))));

  // What the person reads for each failure, in both languages: a sentence
  // that says what to do (naming the sign-in service's port where it is the
  // cause), with the original text beneath it.
  const cases = [
    {
      failure: "Failed to bind the desktop authentication service: Address already in use (os error 98)",
      "en-US":
        "Norvelta could not start its sign-in service: port 19886 on this computer is already in use, most likely by another Norvelta window or another program. Close the other Norvelta window (or quit the program that uses port 19886), then reload.",
      "zh-CN":
        "Norvelta 无法启动登录服务：本机端口 19886 已被占用，很可能是另一个 Norvelta 窗口或其他程序正在使用。请关闭另一个 Norvelta 窗口（或退出占用端口 19886 的程序），然后重新加载。",
    },
    {
      failure: "Failed to bind the desktop authentication service: Permission denied (os error 13)",
      "en-US":
        "Norvelta could not open port 19886 on this computer for its sign-in service. Check that programs may listen on the local address 127.0.0.1, then reload.",
      "zh-CN":
        "Norvelta 无法在本机打开登录服务所需的端口 19886。请确认程序可以在本地地址 127.0.0.1 上监听，然后重新加载。",
    },
    {
      failure: "Failed to start the desktop authentication service: Resource temporarily unavailable",
      "en-US":
        "Norvelta could not start its sign-in service. Reload; if it fails again, quit Norvelta and open it again.",
      "zh-CN": "Norvelta 无法启动登录服务。请重新加载；如果仍然失败，请退出 Norvelta 后重新打开。",
    },
    {
      failure: "Desktop authentication runtime is already configured",
      "en-US":
        "This version of the interface does not match the program's sign-in settings. Quit Norvelta and open it again; if it keeps happening, install the latest release.",
      "zh-CN": "当前界面版本与程序的登录设置不一致。请退出 Norvelta 后重新打开；如果问题持续，请安装最新版本。",
    },
    {
      failure: "Cannot read properties of undefined (reading 'skills')",
      "en-US":
        "Something went wrong while Norvelta was starting. Reload; if it fails again, quit Norvelta and open it again.",
      "zh-CN": "Norvelta 启动时出错。请重新加载；如果仍然失败，请退出 Norvelta 后重新打开。",
    },
  ] as const;

  it.each(cases.flatMap((entry) => (["en-US", "zh-CN"] as const).map((language) => ({ ...entry, language }))))(
    "$language: $failure",
    async ({ failure, language, ...texts }) => {
      await i18next.changeLanguage(language);
      render(<FatalErrorScreen message={failure} />);
      const message = screen.getByRole("alert");
      expect(message.querySelector("p")?.textContent).toBe(texts[language]);
      expect(message.querySelector("[data-slot=failure-detail]")?.textContent).toBe(failure);
    },
  );
});

describe("sign-in provider loading", () => {
  // The provider's browser script as the page would receive it: it defines
  // window.Clerk, which the provider then loads.
  function providerScript() {
    const load = vi.fn(async function (this: { loaded: boolean }) {
      this.loaded = true;
    });
    return {
      loaded: false,
      load,
      addListener: (listener: (resources: unknown) => void) => {
        listener(resources);
        return () => {};
      },
      __internal_lastEmittedResources: undefined as unknown,
    };
  }
  const resources = { client: { sessions: [], signedInSessions: [] }, session: null, user: null, organization: null };

  function LoadState() {
    const { isLoaded } = useAuth();
    return <p>{isLoaded ? "provider loaded" : "provider loading"}</p>;
  }

  afterEach(() => {
    delete (window as { Clerk?: unknown }).Clerk;
    document.querySelectorAll("script").forEach((script) => script.remove());
  });

  it.each([
    ["inside the shell", { desktop: true, proxyUrl: "http://127.0.0.1:19886/clerk" }],
    ["in a browser", { desktop: false, proxyUrl: undefined }],
  ])("loads %s without fetching the provider's separate UI script", async (_name, where) => {
    const scriptUrl = where.proxyUrl && `${where.proxyUrl}${CLERK_SCRIPT_PATH}`;
    const node = startScreen({ ...where, failure: null, scriptUrl }, LIVE) as ReactElement<Record<string, unknown>>;
    render(
      <ClerkProvider {...(node.props as Parameters<typeof ClerkProvider>[0])}>
        <LoadState />
      </ClerkProvider>,
    );
    expect(screen.getByText("provider loading")).toBeTruthy();
    const script = await waitFor(() => {
      const found = document.querySelector<HTMLScriptElement>("script[data-clerk-publishable-key]");
      expect(found).not.toBeNull();
      return found!;
    });
    if (scriptUrl) expect(script.src).toBe(scriptUrl);
    const clerk = providerScript();
    clerk.__internal_lastEmittedResources = resources;
    (window as { Clerk?: unknown }).Clerk = clerk;
    // Only the interface's own screens are used, never the provider's
    // prebuilt ones: their script would be asked of the loopback relay over
    // HTTPS and outside the page's script policy, and never arrive.
    await waitFor(() => expect(clerk.load).toHaveBeenCalledTimes(1), { timeout: 3000 });
    expect(document.querySelector('script[src*="/npm/@clerk/ui@"]')).toBeNull();
    expect(await screen.findByText("provider loaded")).toBeTruthy();
  });
});

describe("error boundary", () => {
  it.each([
    ["an Error", new Error("render exploded"), "render exploded"],
    ["a thrown text", "plain failure", "plain failure"],
  ])("shows the fatal screen for %s and logs it", (_name, thrown, message) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    function Broken(): never {
      throw thrown;
    }
    render(
      <RendererErrorBoundary>
        <Broken />
      </RendererErrorBoundary>,
    );
    expect(screen.getByText(message)).toBeTruthy();
    expect(screen.getByRole("heading").textContent).toBe("Norvelta 无法启动");
    expect(log.mock.calls.some((call) => call[0] === "Norvelta renderer failed" && call[1] === thrown)).toBe(true);
  });
});
