import { vi } from "vitest";
import type { BridgeEvent, NorveltaBridge } from "@/lib/bridge";

export type InvokeImpl = (name: string, args?: Record<string, unknown>) => Promise<unknown>;

/** Installs a fake page bridge (as the desktop shell would) and returns its spies. */
export function installFakeBridge(impl: InvokeImpl = async () => null) {
  const invoke = vi.fn(impl);
  const handlers = new Map<string, Set<(event: BridgeEvent) => void>>();
  const listen = vi.fn(async (event: string, handler: (event: BridgeEvent) => void) => {
    const set = handlers.get(event) ?? new Set();
    set.add(handler);
    handlers.set(event, set);
    return () => set.delete(handler);
  });
  const bridge: NorveltaBridge = { desktop: true, version: 1, invoke, listen };
  window.__NORVELTA__ = bridge;
  const emit = (event: string, payload: unknown = null) =>
    handlers.get(event)?.forEach((handler) => handler({ event, payload }));
  return { invoke, listen, emit };
}

/** A promise whose settling the test controls. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
