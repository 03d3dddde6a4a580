import { LoaderCircleIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";

function CenteredScreen({ children }: { children: ReactNode }) {
  return (
    <main className="flex h-full min-h-full flex-col items-center justify-center gap-3 bg-background p-6 text-center text-foreground">
      {children}
    </main>
  );
}

/** Shown while the sign-in provider loads. */
export function SignInLoadingScreen() {
  const { t } = useTranslation();
  return (
    <CenteredScreen>
      <LoaderCircleIcon className="size-8 animate-spin text-muted-foreground" aria-hidden />
      <h1 className="text-base font-medium">{t("auth.loading")}</h1>
    </CenteredScreen>
  );
}

/** Shown when the build carries no production sign-in key. */
export function SignInNotConfiguredScreen({ production = true }: { production?: boolean }) {
  const { t } = useTranslation();
  return (
    <CenteredScreen>
      <h1 className="font-heading text-xl font-semibold tracking-tight">{t("auth.configuration.title")}</h1>
      <p className="max-w-md text-sm text-muted-foreground">
        {production ? t("auth.configuration.production") : t("auth.configuration.local")}
      </p>
    </CenteredScreen>
  );
}

/**
 * Desktop entry beneath the sign-in provider's root: browser sign-in with a
 * one-time ticket. Its screens are added on top of this foundation.
 */
export function DesktopSignInScreen() {
  return <SignInLoadingScreen />;
}

/**
 * Entry beneath the provider root outside the desktop shell: it registers the
 * session with the command client and routes to the server check or the
 * e-mail code form. Its screens are added on top of this foundation.
 */
export function SignedInGate() {
  return <SignInLoadingScreen />;
}
