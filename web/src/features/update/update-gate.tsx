import type { ReactNode } from "react";

/**
 * Wraps every screen below the theme. The update checks and the required
 * update screen slot in here; until then the gate is transparent, which is
 * also its behaviour outside the desktop shell and with updates disabled.
 */
export function UpdateGate({ children }: { children?: ReactNode }) {
  return <>{children}</>;
}
