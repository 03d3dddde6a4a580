import { useTranslation } from "react-i18next";
import { FailureDetail } from "@/components/failure-text";
import { Button } from "@/components/ui/button";
import { startFailure } from "./start-failure";

// The heading and the button are fixed in Simplified Chinese: the fatal
// screen can appear before the providers are usable. The message itself is
// a catalogue sentence in the current language (the catalogue is set up
// before anything renders), with the original text beneath it.
const TITLE = "Norvelta 无法启动";
const RELOAD = "重新加载";

export function FatalErrorScreen({ message }: { message: string }) {
  const { t } = useTranslation();
  const failure = startFailure(message);
  return (
    <main className="flex h-full min-h-full items-center justify-center bg-background p-6 text-foreground">
      <div className="flex w-full max-w-md flex-col items-center gap-4 text-center">
        <h1 className="font-heading text-xl font-semibold tracking-tight">{TITLE}</h1>
        <div role="alert" className="flex flex-col gap-2 text-sm text-destructive">
          <p className="break-words">{t(failure.key, failure.values)}</p>
          {message ? <FailureDetail className="font-mono text-muted-foreground">{message}</FailureDetail> : null}
        </div>
        <Button onClick={() => window.location.reload()}>{RELOAD}</Button>
      </div>
    </main>
  );
}
