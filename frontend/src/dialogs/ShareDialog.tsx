import { useState } from "react";
import { useQueryClient } from "@tanstack/react-query";
import { LoaderCircle, TriangleAlert } from "lucide-react";
import { api } from "../lib/api";
import { formatDateTime, shownName } from "../lib/format";
import { toastError, toastSuccess } from "../lib/toast";
import type { AppSettings, PresignedUrl } from "../lib/types";
import { Button } from "../components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from "../components/ui/dialog";
import { RadioGroup, RadioGroupItem, Textarea } from "../components/ui/form";
import { Label } from "../components/ui/label";
import { ChoiceSelect } from "../components/ui/select";
import { queryKeys } from "../state/queryKeys";
import type { DialogType } from "../state/ui";
import { useClose, useLocation } from "../components/useDialogWork";

export const EXPIRIES: [number, string][] = [
  [900, "15 minutes"],
  [3600, "1 hour"],
  [21600, "6 hours"],
  [86400, "1 day"],
  [259200, "3 days"],
  [604800, "7 days (maximum)"],
];
const expiryChoices = EXPIRIES.map(([secs, label]) => [String(secs), label] as const);

export function ShareDialog({ request, keyName }: { request: DialogType; keyName: string }) {
  const { profileId, bucket } = useLocation();
  const close = useClose(request);
  const qc = useQueryClient();
  // Read once: a settings change while the dialog is open does not move the choice.
  const [defaults] = useState(() => {
    const s = qc.getQueryData<AppSettings>(queryKeys.settings())?.security;
    return { expiry: s?.presignDefaultSecs ?? 3600, clear: s?.clipboardClearSecs ?? 60 };
  });
  const [method, setMethod] = useState<"get" | "put">("get");
  const [expiry, setExpiry] = useState(String(defaults.expiry));
  const [link, setLink] = useState<PresignedUrl | null>(null);
  const [busy, setBusy] = useState(false);

  const create = async () => {
    if (!profileId || !bucket || busy) return;
    setBusy(true);
    try {
      setLink(await api.presignUrl(profileId, bucket, keyName, method, Number(expiry)));
    } catch (e) {
      toastError(e, "Could not create the link");
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    if (!link) return;
    try {
      await api.copySensitive(link.url, defaults.clear);
      toastSuccess("Link copied", defaults.clear > 0 ? `The clipboard will be cleared in ${defaults.clear} seconds.` : undefined);
    } catch (e) {
      toastError(e, "Could not copy");
    }
  };

  return (
    <Dialog open onOpenChange={(open) => !open && close()}>
      <DialogContent>
        <DialogHeader>
          <DialogTitle>Share {`\u201c${shownName(keyName)}\u201d`}</DialogTitle>
          <DialogDescription>
            A presigned URL lets anyone who has it {method === "put" ? "upload to" : "download"} this key until it expires, without credentials. Share it
            carefully.
          </DialogDescription>
        </DialogHeader>
        <div className="grid gap-2">
          <span className="text-[13px] font-medium" id="share-access">
            Access
          </span>
          <RadioGroup
            aria-labelledby="share-access"
            value={method}
            onValueChange={(v) => {
              setMethod(v as "get" | "put");
              setLink(null);
            }}
          >
            <Label>
              <RadioGroupItem value="get" /> Download (GET)
            </Label>
            <Label>
              <RadioGroupItem value="put" /> Upload / replace (PUT)
            </Label>
          </RadioGroup>
        </div>
        <div className="grid gap-1.5">
          <span className="text-[13px] font-medium" id="share-expiry">
            Expires after
          </span>
          <ChoiceSelect
            aria-labelledby="share-expiry"
            value={expiry}
            onChange={(v) => {
              setExpiry(v);
              setLink(null);
            }}
            choices={expiryChoices}
          />
        </div>
        {link && (
          <div className="grid gap-1.5">
            <Textarea
              readOnly
              aria-label="Presigned URL"
              value={link.url}
              className="min-h-20 font-mono text-[12px] break-all"
              onFocus={(e) => e.currentTarget.select()}
            />
            <p className="text-[12px] text-muted-foreground">Valid until {formatDateTime(link.expiresAt)}.</p>
            {link.warning && (
              <p className="flex gap-1.5 text-[12px] text-amber-700 dark:text-amber-400">
                <TriangleAlert className="mt-0.5 size-3.5 shrink-0" aria-hidden />
                {link.warning}
              </p>
            )}
          </div>
        )}
        <DialogFooter>
          <Button variant="outline" onClick={close}>
            Close
          </Button>
          {link ? (
            <Button onClick={copy}>Copy link</Button>
          ) : (
            <Button onClick={create} disabled={busy}>
              {busy && <LoaderCircle className="animate-spin" aria-hidden />}
              Create link
            </Button>
          )}
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
