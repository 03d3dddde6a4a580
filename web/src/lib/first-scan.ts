// The local scan asked for while the sign-in provider's script loads. The
// native side starts scanning at launch; asking early lets its answer cross
// the bridge and be prepared for the library while the page still waits on
// the network, instead of after the frame has appeared. The first local
// skill list of the page takes it; every later one scans as usual.
import type { SkillScanResult } from "./types";

let pending: Promise<SkillScanResult> | null = null;

/** Starts the early scan; a second call while one is held is ignored. */
export function startFirstScan(scan: () => Promise<SkillScanResult>): void {
  if (pending) return;
  const started = scan();
  // A failure is the taker's to report; until it is taken it is not an
  // unhandled rejection.
  started.catch(() => {});
  pending = started;
}

/** The early scan's answer, once: null when none was started or it was already taken. */
export function takeFirstScan(): Promise<SkillScanResult> | null {
  const taken = pending;
  pending = null;
  return taken;
}
