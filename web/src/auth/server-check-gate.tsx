import { useEffect, useState, type ReactNode } from "react";
import { currentUser, parseServerRequestError } from "@/lib/commands";
import { DataClientScope } from "./data-client-scope";
import { ServerProblemScreen, SignInLoadingScreen } from "./sign-in-status-screens";

export type ServerCheckState = "checking" | "ready" | "configuration" | "unavailable";

/** Sorts a failed `current_user` call into the two problem states. */
export function serverCheckFailure(error: unknown): "configuration" | "unavailable" {
  const parsed = parseServerRequestError(error);
  return parsed?.status === 503 && parsed.message.includes("AUTH_MODE") ? "configuration" : "unavailable";
}

export interface ServerCheckGateProps {
  signOut: () => void;
  /** The application, shown once the service knows the user. */
  children?: ReactNode;
}

/** Asks the cloud service who the user is before any application view shows. */
export function ServerCheckGate({ signOut, children }: ServerCheckGateProps) {
  const [state, setState] = useState<ServerCheckState>("checking");
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    // Answers for an older attempt, or arriving after the gate went away, are dropped.
    let current = true;
    currentUser().then(
      () => {
        if (current) setState("ready");
      },
      (error: unknown) => {
        if (current) setState(serverCheckFailure(error));
      },
    );
    return () => {
      current = false;
    };
  }, [attempt]);

  if (state === "checking") return <SignInLoadingScreen />;
  if (state === "ready") return <DataClientScope>{children}</DataClientScope>;
  return (
    <ServerProblemScreen
      configuration={state === "configuration"}
      onRetry={() => {
        setState("checking");
        setAttempt((count) => count + 1);
      }}
      onSignOut={signOut}
    />
  );
}
