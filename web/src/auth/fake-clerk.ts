// A stand-in for the sign-in provider's React SDK, for tests only:
//   vi.mock("@clerk/react", async () => (await import("./fake-clerk")).fakeClerkModule);
// Tests change the provider's state through updateClerk(), which re-renders
// every component that uses the hooks, and watch or script its operations
// through the spies in `clerk`.
//
// It is as strict as the real SDK where the interface could tell the
// difference. The real provider must first load its browser script; until
// then its hooks report nothing loaded and no user, the sign-in and sign-up
// resources read their defaults, and every operation (resources, token
// getter, sign-out) waits for the load before it runs. A script that never
// loads leaves those operations waiting for ever. loadClerk() and
// failClerkLoad() play the end of that loading step; resetFakeClerk() starts
// loaded unless asked otherwise. The hooks hand out these waiting wrappers,
// never the spies themselves, so a rejection nobody handles stays unhandled
// as it would in the page.
import { useSyncExternalStore } from "react";
import { vi } from "vitest";

type Outcome = { error: unknown };
const ok = async (): Promise<Outcome> => ({ error: null });

/** An error in the provider's shape: a list of entries with code and messages. */
export function providerError(code: string, message: string, longMessage?: string) {
  return { errors: [{ code, message, longMessage }] };
}

function makeSignIn() {
  return {
    status: "needs_identifier" as string,
    ticket: vi.fn<(params: { ticket: string }) => Promise<Outcome>>(ok),
    create: vi.fn<(params: Record<string, unknown>) => Promise<Outcome>>(ok),
    finalize: vi.fn<() => Promise<Outcome>>(ok),
    reset: vi.fn<() => Promise<Outcome>>(ok),
    emailCode: {
      sendCode: vi.fn<() => Promise<Outcome>>(ok),
      verifyCode: vi.fn<(params: { code: string }) => Promise<Outcome>>(ok),
    },
  };
}

function makeSignUp() {
  return {
    status: "missing_requirements" as string,
    missingFields: [] as string[],
    create: vi.fn<(params: Record<string, unknown>) => Promise<Outcome>>(ok),
    finalize: vi.fn<() => Promise<Outcome>>(ok),
    reset: vi.fn<() => Promise<Outcome>>(ok),
  };
}

function makeAuth(loaded: boolean) {
  return {
    isLoaded: loaded,
    isSignedIn: false,
    sessionId: null as string | null,
    userId: null as string | null,
    getToken: vi.fn(async (_options?: { skipCache?: boolean }) => "token" as string | null),
    signOut: vi.fn(async (_options?: { sessionId?: string }) => {
      updateClerk((state) => Object.assign(state.auth, { isSignedIn: false, sessionId: null, userId: null }));
    }),
  };
}

function makeState(loaded: boolean) {
  return {
    auth: makeAuth(loaded),
    /** The browser script failed to load: the provider never becomes ready. */
    loadFailed: false,
    signIn: makeSignIn(),
    signInFetching: false,
    signUp: makeSignUp(),
    signUpFetching: false,
  };
}

export type FakeClerkState = ReturnType<typeof makeState>;

export let clerk: FakeClerkState = makeState(true);
let version = 0;
const listeners = new Set<() => void>();
let waitingForLoad: Array<() => void> = [];

export function resetFakeClerk({ loaded = true }: { loaded?: boolean } = {}): FakeClerkState {
  clerk = makeState(loaded);
  // Calls waiting on the previous test's provider stay waiting.
  waitingForLoad = [];
  version += 1;
  return clerk;
}

export function updateClerk(change: (state: FakeClerkState) => void): void {
  change(clerk);
  if (clerk.auth.isLoaded && clerk.loadFailed) throw new Error("a provider whose script failed never loads");
  if (clerk.auth.isLoaded) {
    const waiting = waitingForLoad;
    waitingForLoad = [];
    waiting.forEach((resume) => resume());
  }
  version += 1;
  listeners.forEach((listener) => listener());
}

/** The provider's browser script arrived and the provider is ready. */
export function loadClerk(): void {
  updateClerk((state) => (state.auth.isLoaded = true));
}

/** The provider's browser script did not load: it stays unloaded for good. */
export function failClerkLoad(): void {
  updateClerk((state) => (state.loadFailed = true));
}

export function signInAs(userId: string, sessionId: string): void {
  updateClerk((state) => Object.assign(state.auth, { isLoaded: true, isSignedIn: true, userId, sessionId }));
}

function whenLoaded(): Promise<void> {
  if (clerk.auth.isLoaded) return Promise.resolve();
  return new Promise((resume) => waitingForLoad.push(resume));
}

/** What the hooks hand out for a spy: a call that first waits for the load. */
function gated<A extends unknown[], R>(operation: (...args: A) => Promise<R>) {
  return async (...args: A): Promise<R> => {
    await whenLoaded();
    return operation(...args);
  };
}

function signInView(resource: FakeClerkState["signIn"]) {
  return {
    get status() {
      return clerk.auth.isLoaded ? resource.status : "needs_identifier";
    },
    ticket: gated(resource.ticket),
    create: gated(resource.create),
    finalize: gated(resource.finalize),
    reset: gated(resource.reset),
    emailCode: {
      sendCode: gated(resource.emailCode.sendCode),
      verifyCode: gated(resource.emailCode.verifyCode),
    },
  };
}

function signUpView(resource: FakeClerkState["signUp"]) {
  return {
    get status() {
      return clerk.auth.isLoaded ? resource.status : "missing_requirements";
    },
    get missingFields() {
      return clerk.auth.isLoaded ? resource.missingFields : [];
    },
    create: gated(resource.create),
    finalize: gated(resource.finalize),
    reset: gated(resource.reset),
  };
}

function useVersion(): number {
  return useSyncExternalStore(
    (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    () => version,
  );
}

export const fakeClerkModule = {
  useAuth: () => {
    useVersion();
    const { auth } = clerk;
    const getToken = gated(auth.getToken);
    const signOut = gated(auth.signOut);
    // Before the load the provider knows nothing about the user.
    if (!auth.isLoaded) {
      return { isLoaded: false, isSignedIn: undefined, sessionId: undefined, userId: undefined, getToken, signOut };
    }
    return { ...auth, getToken, signOut };
  },
  useSignIn: () => {
    useVersion();
    return { signIn: signInView(clerk.signIn), fetchStatus: clerk.signInFetching ? "fetching" : "idle", errors: {} };
  },
  useSignUp: () => {
    useVersion();
    return { signUp: signUpView(clerk.signUp), fetchStatus: clerk.signUpFetching ? "fetching" : "idle", errors: {} };
  },
};
