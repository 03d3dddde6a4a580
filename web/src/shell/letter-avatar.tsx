import { cn } from "@/lib/utils";

/** The first code point of the trimmed name, upper-cased; "S" for no name. */
export function avatarLetter(name: string): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toLocaleUpperCase() : "S";
}

export function LetterAvatar({ name, large = false }: { name: string; large?: boolean }) {
  return (
    <div
      aria-hidden
      className={cn(
        "flex shrink-0 items-center justify-center rounded-xl bg-primary/10 font-semibold text-primary",
        large ? "size-12 text-base" : "size-11 text-sm",
      )}
    >
      {avatarLetter(name)}
    </div>
  );
}
