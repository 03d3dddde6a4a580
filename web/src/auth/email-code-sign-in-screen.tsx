import { useSignIn, useSignUp } from "@clerk/react";
import { ArrowLeftIcon, LoaderCircleIcon } from "lucide-react";
import { useRef, useState, type FormEvent } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { cn } from "@/lib/utils";
import { ProductLogo } from "./product-logo";
import { hasProviderErrorCode, providerAttempt, providerErrorMessage } from "./provider-error-message";
import type { CatalogueKey } from "@/i18n/keys";

export const CODE_LENGTH = 6;
const TRANSFER_TO_SIGN_UP = "sign_up_if_missing_transfer";

/** Keeps only digits, and at most the first six of them (pasted codes included). */
export function normalizeCode(input: string): string {
  return input.replace(/[^0-9]/g, "").slice(0, CODE_LENGTH);
}

type FormError = { key: CatalogueKey } | { text: string };

function providerFailure(error: unknown, fallbackKey: CatalogueKey): FormError {
  const text = providerErrorMessage(error, "");
  return text ? { text } : { key: fallbackKey };
}

/** Sign-in with a one-time code sent by e-mail, used outside the desktop shell. */
export function EmailCodeSignInScreen() {
  const { t } = useTranslation();
  const { signIn, fetchStatus: signInFetch } = useSignIn();
  const { signUp, fetchStatus: signUpFetch } = useSignUp();
  const [step, setStep] = useState<"email" | "code">("email");
  const [email, setEmail] = useState("");
  const [code, setCode] = useState("");
  const [codeFocused, setCodeFocused] = useState(false);
  const [error, setError] = useState<FormError | null>(null);
  const busy = signInFetch === "fetching" || signUpFetch === "fetching";
  // The provider reports itself busy only once its request has started, so a
  // second submit right after the first would send a second code or verify
  // twice. This flag is set at once and holds until the attempt has ended.
  const submitting = useRef(false);

  const guarded = (attempt: () => Promise<void>) => async (event: FormEvent) => {
    event.preventDefault();
    if (submitting.current) return;
    submitting.current = true;
    try {
      await attempt();
    } finally {
      submitting.current = false;
    }
  };

  const sendCode = guarded(async () => {
    if (!signIn) return;
    setError(null);
    const address = email.trim();
    const failure =
      (await providerAttempt(() => signIn.create({ identifier: address, signUpIfMissing: true }))) ??
      (await providerAttempt(() => signIn.emailCode.sendCode()));
    if (failure) {
      setError(providerFailure(failure, "auth.errors.sendCode"));
      return;
    }
    setEmail(address);
    setStep("code");
  });

  const transferToSignUp = async () => {
    if (!signUp) return;
    const failure = await providerAttempt(() => signUp.create({ transfer: true }));
    if (failure) {
      setError(providerFailure(failure, "auth.errors.signUp"));
      return;
    }
    if (signUp.status === "complete") {
      const finalizeFailure = await providerAttempt(() => signUp.finalize());
      if (finalizeFailure) setError(providerFailure(finalizeFailure, "auth.errors.signIn"));
      return;
    }
    setError({
      key: signUp.missingFields.includes("password") ? "auth.errors.passwordRequired" : "auth.errors.extraDetails",
    });
  };

  const verifyCode = guarded(async () => {
    if (!signIn || code.length !== CODE_LENGTH) return;
    setError(null);
    const failure = await providerAttempt(() => signIn.emailCode.verifyCode({ code: code.trim() }));
    if (failure) {
      if (hasProviderErrorCode(failure, TRANSFER_TO_SIGN_UP)) await transferToSignUp();
      else setError(providerFailure(failure, "auth.errors.invalidCode"));
      return;
    }
    if (signIn.status !== "complete") {
      setError({ key: "auth.errors.extraVerification" });
      return;
    }
    const finalizeFailure = await providerAttempt(() => signIn.finalize());
    if (finalizeFailure) setError(providerFailure(finalizeFailure, "auth.errors.signIn"));
  });

  const changeEmail = () => {
    // A reset that fails leaves a stale attempt behind, which the next
    // submit replaces; the form goes back to the e-mail step either way.
    void providerAttempt(async () => signIn?.reset());
    void providerAttempt(async () => signUp?.reset());
    setCode("");
    setError(null);
    setStep("email");
  };

  const resend = () => {
    // The result of a resend is not shown; a code that never arrives can be
    // asked for again.
    void providerAttempt(async () => signIn?.emailCode.sendCode());
  };

  const submitContent = (label: string) =>
    busy ? (
      <>
        <LoaderCircleIcon className="animate-spin" aria-hidden />
        {label}
      </>
    ) : (
      label
    );

  return (
    <main className="flex h-full min-h-[480px] items-center justify-center bg-background p-6 text-foreground">
      <div className="flex w-full max-w-[360px] flex-col gap-6">
        <div className="flex items-center gap-3">
          <ProductLogo />
          <div className="flex flex-col gap-0.5">
            <h1 className="font-heading text-xl font-semibold tracking-tight">
              {step === "email" ? t("auth.title") : t("auth.codeTitle")}
            </h1>
            <p className="text-sm text-muted-foreground">
              {step === "email" ? t("auth.emailDescription") : t("auth.codeDescription", { email })}
            </p>
          </div>
        </div>

        {step === "email" ? (
          <form className="flex flex-col gap-3" onSubmit={(event) => void sendCode(event)}>
            <label htmlFor="email" className="text-sm font-medium">
              {t("auth.email")}
            </label>
            <Input
              id="email"
              name="email"
              type="email"
              autoComplete="email"
              autoCapitalize="none"
              spellCheck={false}
              required
              autoFocus
              placeholder="you@example.com"
              className="h-11"
              value={email}
              disabled={busy}
              onChange={(event) => setEmail(event.target.value)}
            />
            <Button type="submit" className="h-11 w-full" disabled={busy}>
              {submitContent(t("auth.sendCode"))}
            </Button>
          </form>
        ) : (
          <form className="flex flex-col gap-3" onSubmit={(event) => void verifyCode(event)}>
            <label htmlFor="code" className="text-sm font-medium">
              {t("auth.code")}
            </label>
            <div className="relative">
              <div className="grid grid-cols-6 gap-2" aria-hidden>
                {Array.from({ length: CODE_LENGTH }, (_, index) => (
                  <div
                    key={index}
                    data-slot="code-box"
                    data-active={codeFocused && index === Math.min(code.length, CODE_LENGTH - 1) ? "" : undefined}
                    className={cn(
                      "flex h-12 items-center justify-center rounded-lg border border-input text-lg font-medium tabular-nums",
                      "data-active:border-ring data-active:ring-[3px] data-active:ring-ring/50",
                    )}
                  >
                    {code[index] ?? ""}
                  </div>
                ))}
              </div>
              {/* The field that takes the input lies invisibly over the boxes.
                  It has no maxLength: a browser would cut a pasted "123 456"
                  to its first six characters before the digits are kept. */}
              <input
                id="code"
                name="code"
                inputMode="numeric"
                autoComplete="one-time-code"
                required
                autoFocus
                disabled={busy}
                value={code}
                onChange={(event) => setCode(normalizeCode(event.target.value))}
                onFocus={() => setCodeFocused(true)}
                onBlur={() => setCodeFocused(false)}
                className="absolute inset-0 size-full cursor-text opacity-0"
              />
            </div>
            <Button type="submit" className="h-11 w-full" disabled={busy || code.length !== CODE_LENGTH}>
              {submitContent(t("auth.signIn"))}
            </Button>
            <div className="flex items-center justify-between">
              <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={changeEmail}>
                <ArrowLeftIcon aria-hidden />
                {t("auth.changeEmail")}
              </Button>
              <Button type="button" variant="ghost" size="sm" disabled={busy} onClick={resend}>
                {t("auth.resend")}
              </Button>
            </div>
          </form>
        )}

        <p role="alert" className="min-h-5 text-sm break-words text-destructive">
          {error ? ("key" in error ? t(error.key) : error.text) : null}
        </p>
        <div id="clerk-captcha" />
      </div>
    </main>
  );
}
