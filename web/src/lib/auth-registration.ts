import { useEffect, useRef } from "react";
import {
  clearAuthRegistration,
  setTokenSource,
  setUnauthorizedHandler,
  type TokenOptions,
  type TokenSource,
  type UnauthorizedHandler,
} from "./commands";

export interface AuthRegistration {
  /** A user is signed in; without one both registers are cleared. */
  signedIn: boolean;
  /** Identifies the session; a new session gets fresh registers. */
  sessionId: string | null | undefined;
  /** The sign-in provider's token getter. */
  getToken: (options?: TokenOptions) => Promise<string | null | undefined>;
  /** Signs the current session out. */
  signOut: () => Promise<unknown> | unknown;
}

interface Stable {
  sessionId: string | null | undefined;
  tokenSource: TokenSource;
  unauthorizedHandler: UnauthorizedHandler;
}

/**
 * Keeps the command client's token source and unauthorized handler current.
 * It runs during render (so that children's first effects already find them)
 * and hands the client the same two functions for as long as the session is
 * the same, even though the provider gives new closures on each render. A
 * re-render therefore never forgets a pending token refresh or sign-out, and
 * two calls failing with 401 around a re-render still sign out only once.
 */
export function useAuthRegistration(registration: AuthRegistration): void {
  const latest = useRef(registration);
  latest.current = registration;
  const stable = useRef<Stable | null>(null);

  // A desktop sign-out removes the gate without a signed-out render, so the
  // registers are also emptied when the gate unmounts. The mount puts them
  // back, which matters when strict mode unmounts and mounts it again.
  useEffect(() => {
    if (stable.current) {
      setTokenSource(stable.current.tokenSource);
      setUnauthorizedHandler(stable.current.unauthorizedHandler);
    }
    return () => {
      // The session may have changed since the mount: clear what is held now.
      const held = stable.current;
      if (held) clearAuthRegistration(held.tokenSource, held.unauthorizedHandler);
    };
  }, []);

  if (!registration.signedIn) {
    stable.current = null;
    setTokenSource(null);
    setUnauthorizedHandler(null);
    return;
  }
  if (!stable.current || stable.current.sessionId !== registration.sessionId) {
    stable.current = {
      sessionId: registration.sessionId,
      tokenSource: (options?: TokenOptions) => (options ? latest.current.getToken(options) : latest.current.getToken()),
      unauthorizedHandler: () => latest.current.signOut(),
    };
  }
  setTokenSource(stable.current.tokenSource);
  setUnauthorizedHandler(stable.current.unauthorizedHandler);
}
