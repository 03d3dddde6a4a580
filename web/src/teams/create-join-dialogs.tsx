import { LoaderCircleIcon } from "lucide-react";
import { useState } from "react";
import { useTranslation } from "react-i18next";
import { Button } from "@/components/ui/button";
import {
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
} from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { capField, isSubmitEnter } from "./team-parts";

interface FieldDialogTexts {
  title: string;
  description: string;
  label: string;
  placeholder: string;
  error: string;
  action: string;
}

interface FieldDialogProps {
  open: boolean;
  busy: boolean;
  onOpenChange: (open: boolean) => void;
}

/** One text field, one action: the shape shared by creating and joining a team. */
function FieldDialog({
  open,
  busy,
  onOpenChange,
  onSubmit,
  limit,
  texts,
  id,
}: FieldDialogProps & {
  onSubmit: (text: string) => Promise<boolean>;
  limit: number;
  texts: FieldDialogTexts;
  id: string;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState("");
  const [failed, setFailed] = useState(false);

  const submit = async () => {
    const value = text.trim();
    if (value === "" || busy) return;
    setFailed(false);
    if (await onSubmit(value)) {
      setText("");
      onOpenChange(false);
    } else {
      setFailed(true);
    }
  };

  return (
    <Dialog
      open={open}
      onOpenChange={(next) => {
        if (busy) return;
        if (!next) setFailed(false);
        onOpenChange(next);
      }}
    >
      <DialogContent className="sm:max-w-md">
        <DialogHeader>
          <DialogTitle>{texts.title}</DialogTitle>
          <DialogDescription>{texts.description}</DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-1.5">
          <label htmlFor={id} className="text-xs font-medium">
            {texts.label}
          </label>
          <Input
            id={id}
            autoFocus
            autoComplete="off"
            placeholder={texts.placeholder}
            aria-invalid={failed || undefined}
            value={text}
            onChange={(event) => setText(capField(event.target.value, limit))}
            onKeyDown={(event) => {
              if (!isSubmitEnter(event)) return;
              event.preventDefault();
              void submit();
            }}
          />
          {failed ? <p className="text-xs text-destructive">{texts.error}</p> : null}
        </div>
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => onOpenChange(false)}>
            {t("local.cancel")}
          </Button>
          <Button disabled={busy || text.trim() === ""} onClick={() => void submit()}>
            {busy ? <LoaderCircleIcon className="animate-spin" /> : null}
            {texts.action}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function CreateTeamDialog(props: FieldDialogProps & { onCreate: (name: string) => Promise<boolean> }) {
  const { t } = useTranslation();
  return (
    <FieldDialog
      {...props}
      id="create-team-name"
      onSubmit={props.onCreate}
      limit={80}
      texts={{
        title: t("teams.create"),
        description: t("teams.createDescription"),
        label: t("teams.teamName"),
        placeholder: t("teams.namePlaceholder"),
        error: t("teams.createError"),
        action: t("teams.createAction"),
      }}
    />
  );
}

/** A valid invitation code is exactly this long. */
export const INVITE_CODE_LENGTH = 43;

export function JoinTeamDialog(props: FieldDialogProps & { onJoin: (code: string) => Promise<boolean> }) {
  const { t } = useTranslation();
  return (
    <FieldDialog
      {...props}
      id="join-team-code"
      onSubmit={props.onJoin}
      limit={INVITE_CODE_LENGTH}
      texts={{
        title: t("teams.join"),
        description: t("teams.joinDescription"),
        label: t("teams.inviteCode"),
        placeholder: t("teams.inviteCodePlaceholder"),
        error: t("teams.joinError"),
        action: t("teams.joinAction"),
      }}
    />
  );
}
