interface ProviderErrorEntry {
  longMessage?: unknown;
  message?: unknown;
  code?: unknown;
}

function firstEntry(error: unknown): ProviderErrorEntry | null {
  if (typeof error !== "object" || error === null) return null;
  const errors = (error as { errors?: unknown }).errors;
  if (!Array.isArray(errors) || errors.length === 0) return null;
  const first: unknown = errors[0];
  return typeof first === "object" && first !== null ? (first as ProviderErrorEntry) : null;
}

/**
 * The sign-in provider's own explanation of a failure: the first error's long
 * message, else its message. Anything else (a native error text, an ordinary
 * error object) gives the fallback text.
 */
export function providerErrorMessage(error: unknown, fallback: string): string {
  const first = firstEntry(error);
  if (typeof first?.longMessage === "string") return first.longMessage;
  if (typeof first?.message === "string") return first.message;
  return fallback;
}

/** True when the provider's error list holds an error with this code. */
export function hasProviderErrorCode(error: unknown, code: string): boolean {
  if (typeof error !== "object" || error === null) return false;
  const errors = (error as { errors?: unknown }).errors;
  return Array.isArray(errors) && errors.some((entry) => (entry as ProviderErrorEntry | null)?.code === code);
}

/**
 * Runs one provider operation and gives its error, or null on success. The
 * provider reports most failures in the result's `error`, but a network
 * failure or a provider that is not ready can also throw.
 */
export async function providerAttempt(
  operation: () => Promise<{ error?: unknown } | undefined | void>,
): Promise<unknown> {
  try {
    const result = await operation();
    return result && "error" in result && result.error ? result.error : null;
  } catch (error) {
    return error ?? new Error("sign-in provider failed");
  }
}
