import { QueryClientProvider, type QueryClient } from "@tanstack/react-query";
import { useState, type ReactNode } from "react";
import { Toaster } from "sonner";
import { CircleCheck, Info, LoaderCircle, OctagonX, TriangleAlert } from "lucide-react";
import { TooltipProvider } from "../components/ui/tooltip";
import { TOOLTIP_DELAY_MS } from "../browser/EntryTooltip";
import { createQueryClient, useSettings } from "../state/queries";
import { useTheme, useThemeStore } from "../state/theme";
import { useUiStore } from "../state/ui";
import { AppShell } from "./AppShell";

function ThemeApplier({ children }: { children: ReactNode }) {
  const { data } = useSettings();
  useTheme(data?.theme);
  return <>{children}</>;
}

const TRANSFER_HEADER = 32;
const TOAST_GAP = 12;

// Toasts stand above the transfer panel, so they never cover its rows' buttons.
export function toastBottomOffset(panelOpen: boolean, panelHeight: number): number {
  return (panelOpen ? panelHeight : TRANSFER_HEADER + 1) + TOAST_GAP;
}

function Toasts() {
  const theme = useThemeStore((s) => s.resolved);
  const open = useUiStore((s) => s.transferPanelOpen);
  const height = useUiStore((s) => s.transferPanelHeight);
  return (
    <Toaster
      position="bottom-right"
      offset={{ bottom: toastBottomOffset(open, height), right: TOAST_GAP }}
      closeButton
      visibleToasts={3}
      theme={theme}
      icons={{
        success: <CircleCheck className="size-4" />,
        info: <Info className="size-4" />,
        warning: <TriangleAlert className="size-4" />,
        error: <OctagonX className="size-4" />,
        loading: <LoaderCircle className="size-4 animate-spin" />,
      }}
    />
  );
}

export function App({ client }: { client?: QueryClient }) {
  const [qc] = useState(() => client ?? createQueryClient());
  return (
    <QueryClientProvider client={qc}>
      <TooltipProvider delayDuration={TOOLTIP_DELAY_MS}>
        <ThemeApplier>
          <AppShell />
        </ThemeApplier>
        <Toasts />
      </TooltipProvider>
    </QueryClientProvider>
  );
}
