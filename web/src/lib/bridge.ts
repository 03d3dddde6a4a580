// The page bridge that the desktop shell injects before any page script runs.
// In an ordinary browser (or any frame) it is absent, and the interface then
// behaves as a plain web page.

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type Unlisten = () => void;

export interface NorveltaBridge {
  readonly desktop: true;
  readonly version: number;
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent) => void): Promise<Unlisten>;
}

declare global {
  interface Window {
    __NORVELTA__?: NorveltaBridge;
  }
}

function bridge(): NorveltaBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__NORVELTA__;
}

/** True exactly inside the desktop shell. */
export function isDesktop(): boolean {
  return bridge()?.desktop === true;
}

/**
 * Invokes a native command. Resolves with its JSON result; rejects with the
 * command's error text (a plain string, not an Error object).
 */
export function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const current = bridge();
  if (!current) return Promise.reject(`command ${name} is only available in the desktop app`);
  return current.invoke(name, args) as Promise<T>;
}

/** Listens to a native event; resolves with a function that removes the listener. */
export function listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<Unlisten> {
  const current = bridge();
  if (!current) return Promise.reject(`event ${event} is only available in the desktop app`);
  return current.listen(event, handler as (event: BridgeEvent) => void);
}
