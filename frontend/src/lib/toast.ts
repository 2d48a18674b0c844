// The one way views report outcomes: errors for 8 seconds, successes and notices for the default 4.
import { toast } from "sonner";
import { toAppError } from "./bridge";

const HINTS: Record<string, string> = {
  access_denied: "Your IAM policy may not allow this action for this bucket or prefix.",
  expired_credentials: "Refresh the session (for SSO run `aws sso login`) or edit the connection.",
  missing_credentials: "Edit the connection and enter credentials.",
  network: "Check your internet connection and the endpoint URL.",
  path_not_permitted: "Pick the file or folder again using the file picker.",
  credential_store: "Ostrel stores keys in your operating system's credential store.",
};

export function errorHint(code: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(HINTS, code) ? HINTS[code] : undefined;
}

export const ERROR_TOAST_MS = 8000;

export function toastError(error: unknown, title?: string) {
  const e = toAppError(error);
  if (e.code === "cancelled") return;
  if (title) toast.error(title, { description: e.message, duration: ERROR_TOAST_MS });
  else toast.error(e.message, { description: errorHint(e.code), duration: ERROR_TOAST_MS });
}

export function toastSuccess(title: string, description?: string) {
  toast.success(title, { description });
}

export function toastInfo(title: string, description?: string) {
  toast.info(title, { description });
}
