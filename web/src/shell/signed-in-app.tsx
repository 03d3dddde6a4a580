import { useAuth, useUser } from "@clerk/react";
import { AppShell } from "./app-shell";

/** The frame for the signed-in user: their id, their address and sign-out. */
export function SignedInApp() {
  const { userId, sessionId, signOut } = useAuth();
  const { user } = useUser();
  const email = user?.primaryEmailAddress?.emailAddress ?? null;
  return (
    <AppShell
      userId={userId ?? ""}
      email={email}
      onSignOut={() => {
        // A failed sign-out leaves the user signed in, on the same screen.
        void (sessionId ? signOut({ sessionId }) : signOut()).catch(() => {});
      }}
    />
  );
}
