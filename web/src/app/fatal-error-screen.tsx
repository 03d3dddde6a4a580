import { Button } from "@/components/ui/button";

// These texts are fixed in Simplified Chinese: the fatal screen can appear
// before the message catalogue or the providers are usable.
const TITLE = "Norvelta 无法启动";
const RELOAD = "重新加载";

export function FatalErrorScreen({ message }: { message: string }) {
  return (
    <main className="flex h-full min-h-full items-center justify-center bg-background p-6 text-foreground">
      <div className="flex w-full max-w-md flex-col items-center gap-4 text-center">
        <h1 className="font-heading text-xl font-semibold tracking-tight">{TITLE}</h1>
        <p className="text-sm break-words text-destructive">{message}</p>
        <Button onClick={() => window.location.reload()}>{RELOAD}</Button>
      </div>
    </main>
  );
}
