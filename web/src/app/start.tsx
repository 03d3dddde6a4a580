import { ClerkProvider } from "@clerk/react";
import { StrictMode, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { DesktopSignInScreen } from "@/auth/desktop-sign-in-screen";
import { SessionNotKeptNotice } from "@/auth/session-not-kept-notice";
import { SignedInGate } from "@/auth/signed-in-gate";
import { SignInNotConfiguredScreen } from "@/auth/sign-in-status-screens";
import { SignedInApp } from "@/shell/signed-in-app";
import { UpdateGate } from "@/update/update-gate";
import { invoke, isDesktop } from "@/lib/bridge";
import { startFirstScan } from "@/lib/first-scan";
import { scanForLibrary } from "@/library/library-queries";
import {
  CLERK_FRONTEND_API_URL,
  CLERK_PROXY_URL,
  CLERK_PUBLISHABLE_KEY,
  CLERK_SCRIPT_PATH,
  isClerkConfigured,
} from "@/lib/config";
import { failureMessage, RendererErrorBoundary } from "./error-boundary";
import { FatalErrorScreen } from "./fatal-error-screen";
import { ThemeProvider } from "./theme-provider";

/** Shown in #root from the moment the script runs until the first render. */
export const START_TEXT = "正在启动 Norvelta…";
export const THEME_STORAGE_KEY = "norvelta.theme";

interface DesktopAuthRuntimeConfig {
  proxyUrl: string;
}

export interface StartSettings {
  publishableKey: string;
  frontendApiUrl: string;
  browserProxyUrl?: string;
}

const defaultSettings: StartSettings = {
  publishableKey: CLERK_PUBLISHABLE_KEY,
  frontendApiUrl: CLERK_FRONTEND_API_URL,
  browserProxyUrl: CLERK_PROXY_URL,
};

interface StartResult {
  desktop: boolean;
  failure: string | null;
  proxyUrl: string | undefined;
  scriptUrl: string | undefined;
}

async function startDesktopAuth(settings: StartSettings): Promise<StartResult> {
  if (!isDesktop()) {
    return { desktop: false, failure: null, proxyUrl: settings.browserProxyUrl, scriptUrl: undefined };
  }
  try {
    const config = await invoke<DesktopAuthRuntimeConfig>("start_desktop_auth_runtime", {
      frontendApiUrl: settings.frontendApiUrl,
    });
    return {
      desktop: true,
      failure: null,
      proxyUrl: config.proxyUrl,
      scriptUrl: `${config.proxyUrl}${CLERK_SCRIPT_PATH}`,
    };
  } catch (error) {
    // The fatal screen explains the native text (the bridge rejects with a
    // string) in the current language and shows it beneath as a detail.
    return { desktop: true, failure: failureMessage(error), proxyUrl: undefined, scriptUrl: undefined };
  }
}

// The provider script is loaded through the loopback proxy. The SDK reads its
// address from an option that its public prop types leave out.
//
// Both providers are told not to fetch the SDK's separate script of prebuilt
// screens: the interface uses only its own sign-in screens, and the SDK would
// not report itself loaded until that script arrived. Through the loopback
// proxy it would be asked for over HTTPS from a plain-HTTP relay, outside the
// page's script policy, and never arrive.
function providerScript(scriptUrl: string | undefined): Record<string, string> {
  return scriptUrl ? { __internal_clerkJSUrl: scriptUrl } : {};
}

/** The screen beneath the update gate, chosen once per page load. */
export function startScreen(start: StartResult, settings: StartSettings): ReactNode {
  if (start.failure !== null) return <FatalErrorScreen message={start.failure} />;
  if (!isClerkConfigured(settings.publishableKey)) return <SignInNotConfiguredScreen production />;
  if (start.desktop) {
    return (
      <ClerkProvider
        publishableKey={settings.publishableKey}
        proxyUrl={start.proxyUrl}
        appearance={{}}
        prefetchUI={false}
        {...providerScript(start.scriptUrl)}
      >
        <DesktopSignInScreen>
          <SignedInApp />
        </DesktopSignInScreen>
        <SessionNotKeptNotice />
      </ClerkProvider>
    );
  }
  return (
    <ClerkProvider publishableKey={settings.publishableKey} proxyUrl={start.proxyUrl} prefetchUI={false}>
      <SignedInGate>
        <SignedInApp />
      </SignedInGate>
    </ClerkProvider>
  );
}

export function rendererTree(screen: ReactNode): ReactNode {
  return (
    <StrictMode>
      <RendererErrorBoundary>
        <ThemeProvider defaultTheme="light" storageKey={THEME_STORAGE_KEY}>
          <UpdateGate>{screen}</UpdateGate>
        </ThemeProvider>
      </RendererErrorBoundary>
    </StrictMode>
  );
}

/**
 * The interface's entry. The catalogue is already set up (main.tsx imports it
 * first); this shows the start text, starts the desktop sign-in runtime when
 * running inside the shell, renders the provider tree and, once the provider
 * can load, asks for the local skills ahead of the library.
 */
export async function startRenderer(
  element: HTMLElement | null = document.getElementById("root"),
  settings: StartSettings = defaultSettings,
): Promise<Root | null> {
  if (!element) return null;
  element.textContent = START_TEXT;
  const root = createRoot(element);
  try {
    const start = await startDesktopAuth(settings);
    root.render(rendererTree(startScreen(start, settings)));
    // With the provider's script on its way, the local skills are asked for
    // too, so that the library has them by the time the frame shows.
    if (start.desktop && start.failure === null && isClerkConfigured(settings.publishableKey)) {
      startFirstScan(() => scanForLibrary(false));
    }
  } catch (error) {
    root.render(<FatalErrorScreen message={failureMessage(error)} />);
  }
  return root;
}
