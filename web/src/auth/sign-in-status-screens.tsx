import { LoaderCircleIcon } from "lucide-react";
import type { ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { reloadPage } from "@/lib/deadline";

function CenteredScreen({ children }: { children: ReactNode }) {
  return (
    <main className="flex h-full min-h-full flex-col items-center justify-center gap-4 bg-background p-6 text-center text-foreground">
      {children}
    </main>
  );
}

/** Shown while the sign-in provider loads; the timed-out form offers a reload. */
export function SignInLoadingScreen({ timedOut = false }: { timedOut?: boolean }) {
  const { t } = useTranslation();
  if (timedOut) {
    return (
      <CenteredScreen>
        <h1 className="font-heading text-lg font-semibold tracking-tight">{t("auth.loadingFailedTitle")}</h1>
        <p className="max-w-sm text-sm text-muted-foreground">{t("auth.loadingFailed")}</p>
        <Button onClick={reloadPage}>{t("auth.server.retry")}</Button>
      </CenteredScreen>
    );
  }
  return (
    <CenteredScreen>
      <LoaderCircleIcon className="size-8 animate-spin text-muted-foreground" aria-hidden />
      <h1 className="text-base font-medium">{t("auth.loading")}</h1>
    </CenteredScreen>
  );
}

export interface ServerProblemScreenProps {
  /** The service answered that its sign-in is not configured. */
  configuration: boolean;
  onRetry: () => void;
  onSignOut: () => void;
}

/** The cloud service could not confirm who the user is. */
export function ServerProblemScreen({ configuration, onRetry, onSignOut }: ServerProblemScreenProps) {
  const { t } = useTranslation();
  return (
    <CenteredScreen>
      <h1 className="font-heading text-lg font-semibold tracking-tight">
        {configuration ? t("auth.server.configurationTitle") : t("auth.server.unavailableTitle")}
      </h1>
      <p className="max-w-md text-sm text-muted-foreground">
        {configuration ? t("auth.server.configuration") : t("auth.server.unavailable")}
      </p>
      <div className="flex gap-2">
        <Button onClick={onRetry}>{t("auth.server.retry")}</Button>
        <Button variant="outline" onClick={onSignOut}>
          {t("auth.signOut")}
        </Button>
      </div>
    </CenteredScreen>
  );
}

/** Shown when the build carries no production sign-in key; it offers no action. */
export function SignInNotConfiguredScreen({ production = true }: { production?: boolean }) {
  const { t } = useTranslation();
  return (
    <CenteredScreen>
      <h1 className="font-heading text-lg font-semibold tracking-tight">{t("auth.configuration.title")}</h1>
      <p className="max-w-md text-sm text-muted-foreground">
        {production ? t("auth.configuration.production") : t("auth.configuration.local")}
      </p>
    </CenteredScreen>
  );
}
