// A stand-in for the sign-in provider's React SDK, for tests only:
//   vi.mock("@clerk/react", async () => (await import("./fake-clerk")).fakeClerkModule);
// Tests change the provider's state through updateClerk(), which re-renders
// every component that uses the hooks.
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

function makeAuth() {
  return {
    isLoaded: true,
    isSignedIn: false,
    sessionId: null as string | null,
    userId: null as string | null,
    getToken: vi.fn(async (_options?: { skipCache?: boolean }) => "token" as string | null),
    signOut: vi.fn(async (_options?: { sessionId?: string }) => {
      updateClerk((state) => Object.assign(state.auth, { isSignedIn: false, sessionId: null, userId: null }));
    }),
  };
}

function makeState() {
  return {
    auth: makeAuth(),
    signIn: makeSignIn() as ReturnType<typeof makeSignIn> | null,
    signInFetching: false,
    signUp: makeSignUp(),
    signUpFetching: false,
  };
}

export type FakeClerkState = ReturnType<typeof makeState>;

export let clerk: FakeClerkState = makeState();
let version = 0;
const listeners = new Set<() => void>();

export function resetFakeClerk(): FakeClerkState {
  clerk = makeState();
  version += 1;
  return clerk;
}

export function updateClerk(change: (state: FakeClerkState) => void): void {
  change(clerk);
  version += 1;
  listeners.forEach((listener) => listener());
}

export function signInAs(userId: string, sessionId: string): void {
  updateClerk((state) => Object.assign(state.auth, { isLoaded: true, isSignedIn: true, userId, sessionId }));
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
    return { ...clerk.auth };
  },
  useSignIn: () => {
    useVersion();
    return { signIn: clerk.signIn, fetchStatus: clerk.signInFetching ? "fetching" : "idle", errors: {} };
  },
  useSignUp: () => {
    useVersion();
    return { signUp: clerk.signUp, fetchStatus: clerk.signUpFetching ? "fetching" : "idle", errors: {} };
  },
};
