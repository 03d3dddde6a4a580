import { useAuth } from "@clerk/react";
import type { ReactNode } from "react";
import { useAuthRegistration } from "@/lib/auth-registration";
import { useDeadline } from "@/lib/deadline";
import { EmailCodeSignInScreen } from "./email-code-sign-in-screen";
import { ServerCheckGate } from "./server-check-gate";
import { SignInLoadingScreen } from "./sign-in-status-screens";

export const SIGN_IN_LOADING_TIMEOUT_MS = 8000;

// A sign-out that fails leaves the user on the screen they were on, from
// which they can try again; there is nothing more useful to show.
async function quietly(operation: () => Promise<unknown>): Promise<void> {
  try {
    await operation();
  } catch {
    // See above.
  }
}

/**
 * Hands the session to the command client and routes to the server check, the
 * e-mail code form or the loading screen.
 */
export function SignedInGate({ children }: { children?: ReactNode }) {
  const { isLoaded, isSignedIn, sessionId, userId, getToken, signOut } = useAuth();
  const signOutSession = () => (sessionId ? signOut({ sessionId }) : signOut());
  useAuthRegistration({ signedIn: isSignedIn === true, sessionId, getToken, signOut: signOutSession });
  const timedOut = useDeadline(!isLoaded, SIGN_IN_LOADING_TIMEOUT_MS);

  if (!isLoaded) return <SignInLoadingScreen timedOut={timedOut} />;
  if (isSignedIn && sessionId && userId) {
    // A new user or session starts a new check and, later, a new query cache.
    return (
      <ServerCheckGate key={`${userId}\u0000${sessionId}`} signOut={() => void quietly(signOutSession)}>
        {children}
      </ServerCheckGate>
    );
  }
  return <EmailCodeSignInScreen />;
}
