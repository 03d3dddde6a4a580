import type * as React from "react";
import { cn } from "@/lib/utils";

export function Input({ className, type, ...props }: React.ComponentProps<"input">) {
  return (
    <input
      type={type}
      data-slot="input"
      className={cn(
        "h-8 w-full min-w-0 rounded-lg border border-input bg-transparent px-2.5 py-1 text-base transition-[color,box-shadow] outline-none file:inline-flex file:h-6 file:border-0 file:bg-transparent file:text-sm file:font-medium file:text-foreground placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:pointer-events-none disabled:cursor-not-allowed disabled:bg-input/50 disabled:opacity-50 aria-invalid:border-destructive aria-invalid:ring-[3px] aria-invalid:ring-destructive/20 md:text-sm dark:bg-input/30 dark:disabled:bg-input/80 dark:aria-invalid:border-destructive/50 dark:aria-invalid:ring-destructive/40",
        className,
      )}
      {...props}
    />
  );
}

/**
 * The borderless field inside a search bar (library, discover, teams): it sits
 * on the bar's muted track and shows the focus ring on its own, since the bar
 * around it has no focus state.
 */
export const searchFieldClassName =
  "h-10 w-full rounded-lg bg-transparent pr-3 pl-9 text-sm outline-none placeholder:text-muted-foreground hover:bg-background focus-visible:bg-background focus-visible:ring-[3px] focus-visible:ring-ring/50";

/** The bar that holds a search field: the input border, a muted track and a soft shadow. */
export const searchBarClassName =
  "rounded-[calc(var(--radius)*1.4)] border border-input bg-muted/30 p-1 shadow-[0_1px_2px_color-mix(in_oklch,var(--foreground)_4%,transparent)]";
