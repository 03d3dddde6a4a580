import { useEffect, useState } from "react";

/**
 * True once `active` has stayed true for `ms` milliseconds. The clock starts
 * when `active` becomes true, starts again whenever `restart` changes, and is
 * cancelled (and the result reset) when `active` becomes false.
 */
export function useDeadline(active: boolean, ms: number, restart: unknown = null): boolean {
  const [expired, setExpired] = useState(false);
  useEffect(() => {
    setExpired(false);
    if (!active) return;
    const timer = window.setTimeout(() => setExpired(true), ms);
    return () => window.clearTimeout(timer);
  }, [active, ms, restart]);
  return active && expired;
}

/** Reloads the page; the start-up then runs again. */
export function reloadPage(): void {
  window.location.reload();
}
