import { useEffect, useState } from "react";

/**
 * True once `active` has stayed true for `ms` milliseconds. The clock starts
 * when `active` becomes true and is cancelled (and the result reset) when it
 * becomes false.
 */
export function useDeadline(active: boolean, ms: number): boolean {
  const [expired, setExpired] = useState(false);
  useEffect(() => {
    if (!active) {
      setExpired(false);
      return;
    }
    const timer = window.setTimeout(() => setExpired(true), ms);
    return () => window.clearTimeout(timer);
  }, [active, ms]);
  return active && expired;
}

/** Reloads the page; the start-up then runs again. */
export function reloadPage(): void {
  window.location.reload();
}
