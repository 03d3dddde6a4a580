import { createContext, useContext } from "react";
import type { UpdateStatus } from "./update-status";

export interface UpdateContextValue {
  status: UpdateStatus | null;
  installShell: () => Promise<void>;
  checkNow: () => Promise<void>;
}

const nothing = async () => {};

// Outside the desktop shell, or with updates disabled, screens see no status
// and two operations that do nothing.
export const UpdateContext = createContext<UpdateContextValue>({
  status: null,
  installShell: nothing,
  checkNow: nothing,
});

export function useUpdate(): UpdateContextValue {
  return useContext(UpdateContext);
}
