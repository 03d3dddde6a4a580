import type { KeyboardEvent } from "react";
import { LetterAvatar } from "@/components/letter-avatar";

/** A long text such as a SHA-256 digest, shortened to its first 8 and last 6 characters. */
export function shortenDigest(text: string): string {
  return text.length > 14 ? `${text.slice(0, 8)}…${text.slice(-6)}` : text;
}

/**
 * Applies a field's length cap without losing a pasted value to its
 * surrounding white space: text over the cap is trimmed first, then cut.
 */
export function capField(text: string, limit: number): string {
  return text.length <= limit ? text : text.trim().slice(0, limit);
}

/**
 * An instant from the service in the interface language's format. A value
 * that is not a valid date is shown as it came, rather than breaking the view.
 */
export function formatInstant(value: string, locale: string, options: Intl.DateTimeFormatOptions): string {
  const date = new Date(value);
  if (value === "" || Number.isNaN(date.getTime())) return value;
  try {
    return new Intl.DateTimeFormat(locale, options).format(date);
  } catch {
    return value;
  }
}

/** Enter that submits: never while an input method is still composing text. */
export function isSubmitEnter(event: KeyboardEvent): boolean {
  return event.key === "Enter" && !event.nativeEvent.isComposing && event.keyCode !== 229;
}

/** The publisher's name as the team views show it. */
export function publisherName(publisher: { displayName: string; email: string }): string {
  return publisher.displayName || publisher.email;
}

/** The letter tile of the team views. */
export function TeamSkillTile({ name, size = 44 }: { name: string; size?: number }) {
  return (
    <LetterAvatar
      name={name}
      className="rounded-[calc(var(--radius)*1.4)] bg-primary/10 text-sm text-primary"
      style={{ width: size, height: size }}
    />
  );
}
