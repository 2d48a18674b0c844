// Where the keyboard focus goes when a dialog closes: back to what opened it, as desktop dialogs
// do. The opener is the element focused when the dialog first drew; when that is gone or inside
// something that closed too (a menu's item, a row of the virtual list scrolled away, a dialog that
// this one replaced), the last element focused outside menus and dialogs takes it, else the
// listing's body, which shows its focused row.

const OVERLAY = '[role="dialog"], [role="alertdialog"], [role="menu"], [data-radix-popper-content-wrapper]';
const LISTING = '[role="grid"][tabindex="0"]';

let lastOutside: HTMLElement | null = null;
let tracking = false;

function track() {
  if (tracking || typeof document === "undefined") return;
  tracking = true;
  document.addEventListener(
    "focusin",
    (e) => {
      if (e.target instanceof HTMLElement && !e.target.closest(OVERLAY)) lastOutside = e.target;
    },
    true,
  );
}
track();

// The element that has the focus as a dialog opens.
export function currentOpener(): HTMLElement | null {
  const active = typeof document === "undefined" ? null : document.activeElement;
  return active instanceof HTMLElement && active !== document.body ? active : null;
}

const focusable = (el: HTMLElement | null): el is HTMLElement =>
  !!el && el.isConnected && el !== document.body && !el.closest(OVERLAY);

// Focuses the first of the opener, the last element focused outside overlays and the listing
// that takes the focus. Leaves it alone while another dialog is open (one that replaced this one,
// or the one a prompt stood over, whose own opener is then the element inside it).
export function returnFocus(opener: HTMLElement | null) {
  if (opener?.isConnected && opener.closest('[role="dialog"], [role="alertdialog"]')) {
    opener.focus({ preventScroll: true });
    return;
  }
  if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
  for (const el of [opener, lastOutside, document.querySelector<HTMLElement>(LISTING)]) {
    if (!focusable(el)) continue;
    el.focus({ preventScroll: true });
    if (document.activeElement === el) return;
  }
}
