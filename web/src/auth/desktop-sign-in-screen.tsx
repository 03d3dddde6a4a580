import { useAuth, useSignIn } from "@clerk/react";
import { LoaderCircleIcon } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { WEB_SITE_ORIGIN } from "@/lib/config";
import { Button } from "@/components/ui/button";
import { invoke, listen } from "@/lib/bridge";
import { useDeadline } from "@/lib/deadline";
import { ProductLogo } from "./product-logo";
import { FailureDetail } from "@/components/failure-text";
import { providerAttempt } from "./provider-error-message";
import { browserSignInFailure, providerSignInFailure, ticketTakeFailure, type SignInFailure } from "./sign-in-failure";
import { SignedInGate, SIGN_IN_LOADING_TIMEOUT_MS } from "./signed-in-gate";
import { SignInLoadingScreen } from "./sign-in-status-screens";

export const DESKTOP_AUTH_TICKET_EVENT = "desktop-auth-ticket";
export const SIGN_IN_PAGE_PATH = "/desktop-browser-auth";

/** The product web site's sign-in page, sent as `authenticationUrl`. */
export function signInPageAddress(origin: string = WEB_SITE_ORIGIN): string {
  return `${origin.replace(/\/+$/, "")}${SIGN_IN_PAGE_PATH}`;
}

// Messages are kept as catalogue keys so that they follow a language switch;
// the program's or the provider's own words go beneath them as a detail.
type ScreenError = SignInFailure;

/**
 * The desktop entry under the sign-in provider's root: sign-in runs in the
 * default browser, and the loopback service hands the interface a one-time
 * ticket that is redeemed here.
 */
export function DesktopSignInScreen({ children }: { children?: ReactNode }) {
  const { t } = useTranslation();
  const { isLoaded, isSignedIn } = useAuth();
  const { signIn } = useSignIn();
  const [browserOpened, setBrowserOpened] = useState(false);
  const [completing, setCompleting] = useState(false);
  const [error, setError] = useState<ScreenError | null>(null);
  const redeeming = useRef(false);
  const signInRef = useRef(signIn);
  signInRef.current = signIn;
  const loaded = useRef(isLoaded);
  loaded.current = isLoaded;
  // A take asked for before the provider has loaded waits for the load.
  const takeWanted = useRef(false);

  const redeem = useRef(async (ticket: string) => {
    const resource = signInRef.current;
    if (!resource || redeeming.current) return;
    redeeming.current = true;
    setCompleting(true);
    setError(null);
    try {
      const ticketError = await providerAttempt(() => resource.ticket({ ticket }));
      if (ticketError) {
        setError(providerSignInFailure(ticketError));
        return;
      }
      if (resource.status !== "complete") {
        setError({ key: "auth.desktop.incomplete", detail: null });
        return;
      }
      const finalizeError = await providerAttempt(() => resource.finalize());
      if (finalizeError) {
        setError(providerSignInFailure(finalizeError));
        return;
      }
      setBrowserOpened(false);
    } finally {
      redeeming.current = false;
      setCompleting(false);
    }
  });

  const takeTicket = useRef(async () => {
    try {
      const ticket = await invoke<string | null>("take_desktop_auth_ticket");
      if (typeof ticket === "string" && ticket !== "") await redeem.current(ticket);
    } catch (failure) {
      setError(ticketTakeFailure(failure));
    }
  });

  // The native side hands each ticket out once, so a ticket is taken only
  // once the provider can redeem it. Taken earlier, it would be lost with the
  // page when the provider never loads; left with the native side, the
  // reload that the loading screen offers still finds it.
  const requestTake = useRef(() => {
    if (!loaded.current) {
      takeWanted.current = true;
      return;
    }
    void takeTicket.current();
  });

  useEffect(() => {
    if (isLoaded && takeWanted.current) {
      takeWanted.current = false;
      void takeTicket.current();
    }
  }, [isLoaded]);

  useEffect(() => {
    let mounted = true;
    let unlisten: (() => void) | null = null;
    listen(DESKTOP_AUTH_TICKET_EVENT, () => {
      if (mounted) requestTake.current();
    }).then(
      (off) => {
        if (!mounted) {
          off();
          return;
        }
        unlisten = off;
        // A ticket stored before the listener existed is taken now. The
        // native side hands each ticket out once, so this take and one after
        // an event never both receive the same ticket.
        requestTake.current();
      },
      () => {
        // Without the listener nothing is taken automatically; the button
        // still opens the browser.
      },
    );
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, []);

  const loadingTimedOut = useDeadline(!isLoaded, SIGN_IN_LOADING_TIMEOUT_MS);
  if (!isLoaded) return <SignInLoadingScreen timedOut={loadingTimedOut} />;
  if (isSignedIn) return <SignedInGate>{children}</SignedInGate>;

  const openBrowser = async () => {
    setBrowserOpened(true);
    setError(null);
    try {
      await invoke("start_desktop_browser_sign_in", { authenticationUrl: signInPageAddress() });
    } catch (failure) {
      setError(browserSignInFailure(failure));
      setBrowserOpened(false);
    }
  };

  return (
    <main className="flex h-full min-h-full items-center justify-center bg-background p-6 text-foreground">
      <div className="flex w-full max-w-sm flex-col items-center gap-4 text-center">
        <ProductLogo />
        <h1 className="font-heading text-xl font-semibold tracking-tight">{t("auth.desktop.title")}</h1>
        <p className="text-sm text-muted-foreground">{t("auth.desktop.description")}</p>
        {error ? (
          <div
            role="alert"
            className="w-full rounded-lg border border-destructive/30 bg-destructive/10 px-3 py-2 text-left text-sm break-words text-destructive"
          >
            <p>{t(error.key)}</p>
            {error.detail ? <FailureDetail className="mt-1">{error.detail}</FailureDetail> : null}
          </div>
        ) : null}
        <Button className="h-11 w-full" disabled={completing} onClick={() => void openBrowser()}>
          {completing ? (
            <>
              <LoaderCircleIcon className="animate-spin" aria-hidden />
              {t("auth.desktop.completing")}
            </>
          ) : browserOpened ? (
            t("auth.desktop.reopenBrowser")
          ) : (
            t("auth.desktop.openBrowser")
          )}
        </Button>
        <p className="text-xs text-muted-foreground">{t("auth.desktop.returnHint")}</p>
      </div>
    </main>
  );
}
