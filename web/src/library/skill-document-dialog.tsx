import { LoaderCircleIcon, Trash2Icon } from "lucide-react";
import { memo, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { Alert, AlertDescription } from "@/components/ui/alert";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogFooter,
  AlertDialogHeader,
  AlertDialogTitle,
} from "@/components/ui/alert-dialog";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { FailureDetail } from "@/components/failure-text";
import { failureReason, failureText, type FailureReason } from "@/lib/failure-reason";
import type { LocalSkillDocument, SkillSummary } from "@/lib/types";

export const MAX_DOCUMENT_CHARACTERS = 1_048_576;

export interface SkillDocumentDialogProps {
  open: boolean;
  skill: SkillSummary | null;
  document: LocalSkillDocument | null;
  loading: boolean;
  loadError: boolean;
  onOpenChange: (open: boolean) => void;
  onSave: (content: string) => Promise<void>;
  onTrash: () => Promise<void>;
}

/** A new dialog (with a fresh editor) for every skill and every loaded document. */
export function skillDocumentIdentity(skill: SkillSummary | null, document: LocalSkillDocument | null): string {
  return `${skill?.path ?? "empty-document"}:${document ? "loaded" : "loading"}`;
}

// The text area's value as the browser reports it for the loaded document:
// its line breaks are normalised to LF, so a CRLF file reads as unchanged.
function loadedText(document: LocalSkillDocument | null): string {
  return (document?.content ?? "").replace(/\r\n?/g, "\n");
}

export const SkillDocumentDialog = memo(function SkillDocumentDialog(props: SkillDocumentDialogProps) {
  return <DocumentDialog key={skillDocumentIdentity(props.skill, props.document)} {...props} />;
});

function DocumentDialog({
  open,
  skill,
  document,
  loading,
  loadError,
  onOpenChange,
  onSave,
  onTrash,
}: SkillDocumentDialogProps) {
  const { t } = useTranslation();
  const [changed, setChanged] = useState(false);
  const [busy, setBusy] = useState(false);
  // Why the last save or move failed, or null.
  const [failed, setFailed] = useState<FailureReason | null>(null);
  const [confirming, setConfirming] = useState(false);
  // Asking whether to throw away edits that were not saved.
  const [discarding, setDiscarding] = useState(false);
  const editor = useRef<HTMLTextAreaElement>(null);
  const editable = document?.editable === true;

  // Every way of closing (the close buttons, Escape, a click outside) comes
  // here. Text that differs from what was loaded is kept until the user
  // agrees to discard it; a save or a move that succeeded closes through the
  // library instead, without asking.
  const requestClose = () => {
    if (busy) return;
    const edited = editable && editor.current !== null && editor.current.value !== loadedText(document);
    if (edited) setDiscarding(true);
    else onOpenChange(false);
  };

  async function run(work: () => Promise<void>): Promise<boolean> {
    setBusy(true);
    setFailed(null);
    try {
      await work();
      return true;
    } catch (error) {
      setFailed(failureReason(error));
      return false;
    } finally {
      setBusy(false);
    }
  }

  const save = () => run(() => onSave(editor.current ? editor.current.value : (document?.content ?? "")));
  // The confirmation closes either way: after a failure the dialog behind it
  // shows why, which the confirmation would otherwise hide.
  const trash = async () => {
    await run(onTrash);
    setConfirming(false);
  };
  const description = document?.displayPath ?? skill?.displayPath ?? "";

  let body;
  if (loading) {
    body = (
      <div className="flex min-h-64 items-center justify-center">
        <LoaderCircleIcon className="size-6 animate-spin text-muted-foreground" aria-hidden />
      </div>
    );
  } else if (loadError || !document) {
    body = (
      <Alert variant="destructive">
        <AlertDescription>{t("local.readError")}</AlertDescription>
      </Alert>
    );
  } else {
    body = (
      <div className="flex min-h-0 flex-col gap-2">
        <div className="flex items-center justify-between">
          <label htmlFor="skill-document" className="text-sm font-medium">
            SKILL.md
          </label>
          {editable ? null : <span className="text-xs text-muted-foreground">{t("local.readOnly")}</span>}
        </div>
        <textarea
          id="skill-document"
          ref={editor}
          defaultValue={document.content}
          readOnly={!editable}
          maxLength={MAX_DOCUMENT_CHARACTERS}
          wrap="soft"
          spellCheck={false}
          onChange={() => setChanged(true)}
          className="field-sizing-fixed max-h-[55vh] min-h-72 w-full resize-y overflow-x-hidden rounded-lg border border-input bg-transparent px-2.5 py-2 font-mono text-xs leading-5 break-all whitespace-pre-wrap outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50"
        />
        {editable ? null : <p className="text-xs text-muted-foreground">{t("local.readOnlyHint")}</p>}
        {failed ? (
          <Alert variant="destructive">
            {/* The cause when the catalogue knows it (the skill is gone, a
                rule of the editor); otherwise the rules of a valid SKILL.md
                and, under them, the command's own words. */}
            <AlertDescription>
              {failed.key ? (
                failureText(t, failed)
              ) : (
                <>
                  <p>{t("local.saveError")}</p>
                  {failed.native ? <FailureDetail>{failed.native}</FailureDetail> : null}
                </>
              )}
            </AlertDescription>
          </Alert>
        ) : null}
      </div>
    );
  }

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (next) onOpenChange(true);
        else requestClose();
      }}
    >
      <DialogContent className="flex max-h-[calc(100vh-3rem)] flex-col overflow-hidden sm:max-w-2xl">
        <DialogHeader>
          <DialogTitle>{skill?.name ?? t("local.documentTitle")}</DialogTitle>
          <DialogDescription className="truncate" title={document?.displayPath}>
            {description}
          </DialogDescription>
        </DialogHeader>
        {body}
        <DialogFooter>
          {editable ? (
            <AlertDialog
              open={confirming}
              onOpenChange={(next) => {
                if (!busy) setConfirming(next);
              }}
            >
              <Button variant="destructive" disabled={busy} onClick={() => setConfirming(true)}>
                <Trash2Icon />
                {t("local.delete")}
              </Button>
              <AlertDialogContent>
                <AlertDialogHeader>
                  <AlertDialogTitle>{t("local.deleteTitle")}</AlertDialogTitle>
                  <AlertDialogDescription>
                    {t("local.deleteDescription", { name: skill?.name ?? "" })}
                  </AlertDialogDescription>
                </AlertDialogHeader>
                <AlertDialogFooter>
                  <AlertDialogCancel disabled={busy}>{t("local.cancel")}</AlertDialogCancel>
                  <AlertDialogAction
                    variant="destructive"
                    disabled={busy}
                    onClick={(event) => {
                      event.preventDefault();
                      void trash();
                    }}
                  >
                    {busy ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : null}
                    {t("local.moveToTrash")}
                  </AlertDialogAction>
                </AlertDialogFooter>
              </AlertDialogContent>
            </AlertDialog>
          ) : null}
          <Button variant="outline" disabled={busy} onClick={requestClose}>
            {t("local.close")}
          </Button>
          {editable ? (
            <Button disabled={busy || !changed} onClick={() => void save()}>
              {busy ? <LoaderCircleIcon className="animate-spin" aria-hidden /> : null}
              {t("local.save")}
            </Button>
          ) : null}
        </DialogFooter>
        <AlertDialog open={discarding} onOpenChange={setDiscarding}>
          <AlertDialogContent>
            <AlertDialogHeader>
              <AlertDialogTitle>{t("local.discardTitle")}</AlertDialogTitle>
              <AlertDialogDescription>{t("local.discardDescription")}</AlertDialogDescription>
            </AlertDialogHeader>
            <AlertDialogFooter>
              {/* Keep editing is the default: it takes the focus when asked. */}
              <AlertDialogCancel>{t("local.keepEditing")}</AlertDialogCancel>
              <AlertDialogAction
                variant="destructive"
                onClick={() => {
                  setDiscarding(false);
                  onOpenChange(false);
                }}
              >
                {t("local.discard")}
              </AlertDialogAction>
            </AlertDialogFooter>
          </AlertDialogContent>
        </AlertDialog>
      </DialogContent>
    </Dialog>
  );
}
