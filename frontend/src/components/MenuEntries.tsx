import type { ComponentType } from "react";
import { formatShortcut } from "../lib/shortcuts";
import {
  ContextMenuContent,
  ContextMenuItem,
  ContextMenuSeparator,
  ContextMenuSub,
  ContextMenuSubContent,
  ContextMenuSubTrigger,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
} from "./ui/menu";

export interface MenuEntry {
  kind?: "separator" | "submenu";
  label?: string;
  icon?: ComponentType<{ className?: string }>;
  shortcut?: string;
  disabled?: boolean;
  destructive?: boolean;
  onSelect?: () => void;
  items?: MenuEntry[];
}

export function ShortcutHint({ shortcut }: { shortcut: string }) {
  return (
    <span className="pointer-events-none ml-auto pl-4 text-[11px] tracking-widest text-muted-foreground">
      {formatShortcut(shortcut)}
    </span>
  );
}

function EntryIcon({ icon: Icon }: { icon?: MenuEntry["icon"] }) {
  return Icon ? <Icon className="size-4" /> : <span className="size-4" aria-hidden />;
}

const kits = {
  context: {
    Item: ContextMenuItem,
    Separator: ContextMenuSeparator,
    Sub: ContextMenuSub,
    SubTrigger: ContextMenuSubTrigger,
    SubContent: ContextMenuSubContent,
  },
  dropdown: {
    Item: DropdownMenuItem,
    Separator: DropdownMenuSeparator,
    Sub: DropdownMenuSub,
    SubTrigger: DropdownMenuSubTrigger,
    SubContent: DropdownMenuSubContent,
  },
};

function Entries({ entries, kit }: { entries: MenuEntry[]; kit: (typeof kits)[keyof typeof kits] }) {
  return (
    <>
      {entries.map((e, i) => {
        if (e.kind === "separator") return <kit.Separator key={i} />;
        if (e.kind === "submenu")
          return (
            <kit.Sub key={i}>
              <kit.SubTrigger disabled={e.disabled}>
                <EntryIcon icon={e.icon} />
                {e.label}
              </kit.SubTrigger>
              <kit.SubContent className="min-w-48">
                <Entries entries={e.items ?? []} kit={kit} />
              </kit.SubContent>
            </kit.Sub>
          );
        return (
          <kit.Item
            key={i}
            disabled={e.disabled}
            variant={e.destructive ? "destructive" : "default"}
            onSelect={() => e.onSelect?.()}
          >
            <EntryIcon icon={e.icon} />
            {e.label}
            {e.shortcut && <ShortcutHint shortcut={e.shortcut} />}
          </kit.Item>
        );
      })}
    </>
  );
}

export function ContextMenuEntries({ entries }: { entries: MenuEntry[] }) {
  return (
    <ContextMenuContent className="min-w-56">
      <Entries entries={entries} kit={kits.context} />
    </ContextMenuContent>
  );
}

export function DropdownMenuEntries({ entries, align = "end" }: { entries: MenuEntry[]; align?: "start" | "center" | "end" }) {
  return (
    <DropdownMenuContent className="min-w-56" align={align}>
      <Entries entries={entries} kit={kits.dropdown} />
    </DropdownMenuContent>
  );
}
