import { useCallback, useState, type ComponentType } from "react";
import { Info, Network, RefreshCw, Settings2, Shield, ArrowDownUp } from "lucide-react";
import type { AppSettings } from "../lib/types";
import { cn } from "../lib/utils";
import { Dialog, DialogContent, DialogTitle } from "../components/ui/dialog";
import { useSettings, useSettingsEditor } from "../state/queries";
import { useUiStore, type DialogType } from "../state/ui";
import {
  AboutPage,
  ConnectionsSettingsPage,
  GeneralSettingsPage,
  SecuritySettingsPage,
  TransfersSettingsPage,
  UpdatesSettingsPage,
  type Edit,
  type PageProps,
} from "./pages";

export const settingsSections = [
  { id: "general", label: "General", icon: Settings2 },
  { id: "connections", label: "Connections", icon: Network },
  { id: "transfers", label: "Transfers", icon: ArrowDownUp },
  { id: "security", label: "Security", icon: Shield },
  { id: "updates", label: "Updates", icon: RefreshCw },
  { id: "about", label: "About", icon: Info },
] as const;

type SectionId = (typeof settingsSections)[number]["id"];

const PAGES: Record<SectionId, ComponentType<PageProps>> = {
  general: GeneralSettingsPage,
  connections: ConnectionsSettingsPage,
  transfers: TransfersSettingsPage,
  security: SecuritySettingsPage,
  updates: UpdatesSettingsPage,
  about: AboutPage,
};

const known = (s: string | undefined): SectionId => (settingsSections.some((x) => x.id === s) ? (s as SectionId) : "general");

export function SettingsDialog({ request, section }: { request: DialogType; section?: string }) {
  const closeDialog = useUiStore((s) => s.closeDialog);
  const [current, setCurrent] = useState<SectionId>(known(section));
  const { data: settings } = useSettings();
  const editor = useSettingsEditor();
  // A failed save puts the stored record back into the cache, so the controls show it again.
  const edit: Edit = useCallback((change: (s: AppSettings) => void) => void editor(change).catch(() => {}), [editor]);
  const entry = settingsSections.find((s) => s.id === current)!;
  const Page = PAGES[current];
  return (
    <Dialog open onOpenChange={(open) => !open && closeDialog(request)}>
      <DialogContent className="flex h-[min(640px,88vh)] gap-0 overflow-hidden p-0 sm:max-w-4xl" aria-describedby={undefined}>
        <nav aria-label="Settings sections" className="flex w-52 shrink-0 flex-col gap-0.5 border-r bg-muted/40 p-3">
          <DialogTitle className="px-2 pt-1 pb-3">Settings</DialogTitle>
          {settingsSections.map((s) => (
            <button
              key={s.id}
              type="button"
              aria-current={s.id === current ? "page" : undefined}
              onClick={() => setCurrent(s.id)}
              className={cn(
                "flex items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] hover:bg-accent",
                s.id === current && "bg-accent font-medium text-accent-foreground",
              )}
            >
              <s.icon className="size-4" aria-hidden />
              {s.label}
            </button>
          ))}
        </nav>
        <section className="min-w-0 flex-1 overflow-y-auto p-5" aria-labelledby="settings-heading">
          <h2 id="settings-heading" className="pb-2 text-[15px] font-semibold">
            {entry.label}
          </h2>
          {settings && (
            <div className="divide-y" key={current}>
              <Page settings={settings} edit={edit} />
            </div>
          )}
        </section>
      </DialogContent>
    </Dialog>
  );
}
