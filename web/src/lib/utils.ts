import { clsx, type ClassValue } from "clsx";
import { extendTailwindMerge } from "tailwind-merge";

// tailwind-merge must know the stylesheet's own text sizes and letter
// spacing; otherwise it would treat "text-ui" as a colour and keep both it and
// a conflicting "text-sm".
const twMerge = extendTailwindMerge({
  extend: {
    theme: {
      text: ["2xs", "caption", "compact", "ui", "title"],
      tracking: ["heading"],
    },
  },
});

/** Joins class values and lets a later utility win over a conflicting earlier one. */
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}
