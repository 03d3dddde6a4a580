import { useCallback, useState } from "react";

/**
 * A busy flag that counts its holders, so that the end of one of two
 * overlapping actions does not clear it while the other still runs. It is
 * set in the same update as the action starts, so the control that started
 * it is disabled before another click can reach it. (The query cache's
 * mutation state turns pending only after a microtask and reaches the view
 * in a later task, which would leave that gap.)
 */
export function useBusy() {
  const [count, setCount] = useState(0);
  const run = useCallback(async <T>(work: () => Promise<T>): Promise<T> => {
    setCount((value) => value + 1);
    try {
      return await work();
    } finally {
      setCount((value) => value - 1);
    }
  }, []);
  return [count > 0, run] as const;
}
