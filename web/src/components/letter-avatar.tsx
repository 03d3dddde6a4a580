import type { CSSProperties } from "react";
import { cn } from "@/lib/utils";

/** The first code point of the trimmed name, upper-cased; `fallback` for no name. */
export function avatarLetter(name: string, fallback = "S"): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toLocaleUpperCase() : fallback;
}

export interface LetterAvatarProps {
  name: string;
  /** The letter shown for an empty name. */
  fallback?: string;
  /** Shape, size and colours; the skill tile's look by default. */
  className?: string;
  style?: CSSProperties;
}

/** A tile with the first letter of a skill's, team's or person's name. */
export function LetterAvatar({
  name,
  fallback,
  className = "size-11 rounded-xl bg-primary/10 text-sm text-primary",
  style,
}: LetterAvatarProps) {
  return (
    <span
      aria-hidden
      className={cn("flex shrink-0 items-center justify-center font-semibold", className)}
      style={style}
    >
      {avatarLetter(name, fallback)}
    </span>
  );
}
