import { Tooltip as TooltipPrimitive } from "radix-ui";
import { useState, type ReactElement } from "react";

export interface TooltipProps {
  /** The text of the tip (the control keeps its own accessible label). */
  label: string;
  /** While true the tip stays closed, for example while the control's sheet is open. */
  suppressed?: boolean;
  children: ReactElement;
}

/**
 * A hover and focus tip drawn by the page. Unlike a native `title` tip, which
 * the window draws and only takes down when the pointer moves, the page can
 * close it: it goes when the control is pressed and stays away while
 * `suppressed` is set.
 */
export function Tooltip({ label, suppressed = false, children }: TooltipProps) {
  const [open, setOpen] = useState(false);
  return (
    <TooltipPrimitive.Provider delayDuration={500} skipDelayDuration={300}>
      <TooltipPrimitive.Root open={open && !suppressed} onOpenChange={setOpen}>
        <TooltipPrimitive.Trigger asChild>{children}</TooltipPrimitive.Trigger>
        <TooltipPrimitive.Portal>
          <TooltipPrimitive.Content
            data-slot="tooltip"
            side="bottom"
            sideOffset={6}
            className="z-50 max-w-xs rounded-md bg-foreground px-2 py-1 text-xs text-background shadow-sm"
          >
            {label}
          </TooltipPrimitive.Content>
        </TooltipPrimitive.Portal>
      </TooltipPrimitive.Root>
    </TooltipPrimitive.Provider>
  );
}
