import { QueryClientProvider } from "@tanstack/react-query";
import { useEffect, useState, type ReactNode } from "react";
import { createQueryClient } from "@/lib/queries";

/**
 * Gives one signed-in session its own query cache. The cache is dropped when
 * the scope goes away (sign-out, another user or session), so no data of one
 * session is ever shown to the next.
 */
export function DataClientScope({ children }: { children?: ReactNode }) {
  const [client] = useState(createQueryClient);
  useEffect(() => () => client.clear(), [client]);
  return <QueryClientProvider client={client}>{children}</QueryClientProvider>;
}
