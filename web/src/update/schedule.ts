// Background update checks: every 6 hours, whenever the machine comes back
// online, and on window focus when the last check began at least 15 minutes
// ago. The check itself drops a request while another one runs, so the
// triggers never queue a second check.

export const CHECK_INTERVAL_MS = 6 * 60 * 60 * 1000;
export const FOCUS_CHECK_MIN_GAP_MS = 15 * 60 * 1000;

export interface UpdateSchedule {
  /** Runs one check (a no-op while another check is running). */
  check: () => void;
  /** Start time (ms since the epoch) of the last check, 0 before any. */
  lastCheckStartedAt: () => number;
  now?: () => number;
}

/** Registers the triggers on the window; the returned function removes them. */
export function startUpdateSchedule(target: Window, schedule: UpdateSchedule): () => void {
  const now = schedule.now ?? Date.now;
  const onOnline = () => schedule.check();
  const onFocus = () => {
    if (now() - schedule.lastCheckStartedAt() >= FOCUS_CHECK_MIN_GAP_MS) schedule.check();
  };
  const timer = target.setInterval(() => schedule.check(), CHECK_INTERVAL_MS);
  target.addEventListener("online", onOnline);
  target.addEventListener("focus", onFocus);
  return () => {
    target.clearInterval(timer);
    target.removeEventListener("online", onOnline);
    target.removeEventListener("focus", onFocus);
  };
}
