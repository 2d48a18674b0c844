import { useEffect, useRef, useState, type HTMLAttributes, type ReactNode } from "react";
import {
  ArrowDown,
  ArrowUp,
  ChevronRight,
  Clock,
  Copy,
  Database,
  Download,
  FolderInput,
  FolderPlus,
  Pencil,
  Plug,
  Plus,
  Settings,
  Star,
  Trash2,
  Upload,
  type LucideIcon,
} from "lucide-react";
import { shownName } from "../lib/format";
import { isMac } from "../lib/shortcuts";
import type { Group, Location, Profile, SavedLocation } from "../lib/types";
import { cn } from "../lib/utils";
import { ContextMenuEntries, DropdownMenuEntries, type MenuEntry } from "../components/MenuEntries";
import { Button } from "../components/ui/button";
import { ContextMenu, ContextMenuTrigger, DropdownMenu, DropdownMenuTrigger } from "../components/ui/menu";
import { Tooltip, TooltipContent, TooltipTrigger, WithTooltip } from "../components/ui/tooltip";
import { sameLocation, useNavigationStore } from "../state/navigation";
import { useLocations, useProfiles } from "../state/queries";
import { pendingCount, useTransfersStore } from "../state/transfers";
import { useUiStore } from "../state/ui";
import { useWindowActive } from "../components/windowActivity";
import { ProfileBadge } from "./ProfileBadge";
import { defaultPlace, profileSubtitle } from "./profiles";
import { useUnreachedProfiles } from "./reachability";
import { useSidebarCommands } from "./useSidebarCommands";

// The recent buckets in the order they had when the pointer came over them: a visit made from
// the list moves its bucket to the top only once the pointer has left it, never under the pointer.
function useHeldWhileHovered(recents: SavedLocation[], byId: Map<string, unknown>) {
  const [held, setHeld] = useState<SavedLocation[] | null>(null);
  const latest = useRef(recents);
  latest.current = recents;
  const hover = {
    onPointerEnter: () => setHeld(latest.current),
    onPointerLeave: () => setHeld(null),
  };
  // Held entries of connections deleted meanwhile are left out.
  return { shown: held ? held.filter((r) => byId.has(r.profileId)) : recents, hover };
}

export function SidebarSection({
  title,
  action,
  children,
  ...pointer
}: { title: string; action?: ReactNode; children: ReactNode } & Pick<HTMLAttributes<HTMLElement>, "onPointerEnter" | "onPointerLeave">) {
  const [open, setOpen] = useState(true);
  return (
    <section className="mb-2" {...pointer}>
      <div className="flex h-7 items-center pr-2 pl-3">
        <button
          type="button"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
          className="flex min-w-0 flex-1 items-center gap-1 rounded-sm text-[11px] font-semibold tracking-wide text-muted-foreground uppercase outline-none focus-visible:ring-2 focus-visible:ring-sidebar-ring"
        >
          <ChevronRight aria-hidden className={cn("size-3 transition-transform", open && "rotate-90")} />
          {title}
        </button>
        {action}
      </div>
      {open && <ul className="flex flex-col gap-px px-2">{children}</ul>}
    </section>
  );
}

export function SidebarItem({
  icon,
  label,
  subtitle,
  tooltip,
  trailing,
  active = false,
  tone = "solid",
  onClick,
  indent = false,
  menu,
}: {
  icon: ReactNode;
  label: string;
  subtitle?: string;
  tooltip?: string;
  trailing?: ReactNode;
  active?: boolean;
  // "solid" for the exact place shown; "soft" for a row the place belongs to (its connection), so
  // one row at most is solid and the connection's badge and marks keep their colours.
  tone?: "solid" | "soft";
  onClick: () => void;
  indent?: boolean;
  menu?: MenuEntry[];
}) {
  const row = (
    <button
      type="button"
      aria-current={active ? "page" : undefined}
      onClick={onClick}
      className={cn(
        "flex w-full min-w-0 items-center gap-2 rounded-md px-2 py-1 text-left outline-none focus-visible:ring-2 focus-visible:ring-sidebar-ring",
        !active && "hover:bg-sidebar-accent",
        active && tone === "solid" && "bg-sidebar-primary text-sidebar-primary-foreground [&_svg]:text-sidebar-primary-foreground [&_svg]:opacity-100",
        active && tone === "soft" && "bg-sidebar-primary/15 font-medium",
        indent && "pl-5",
      )}
    >
      {icon}
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate text-[13px]">{label}</span>
        {subtitle && (
          <span className={cn("truncate text-[11px] font-normal", active && tone === "solid" ? "text-sidebar-primary-foreground/80" : "text-muted-foreground")}>
            {subtitle}
          </span>
        )}
      </span>
      {trailing}
    </button>
  );
  const target = menu ? <ContextMenuTrigger asChild>{row}</ContextMenuTrigger> : row;
  const withTip = tooltip ? (
    <Tooltip>
      <TooltipTrigger asChild>{target}</TooltipTrigger>
      <TooltipContent side="right">{tooltip}</TooltipContent>
    </Tooltip>
  ) : (
    target
  );
  return (
    <li>
      {menu ? (
        <ContextMenu>
          {withTip}
          <ContextMenuEntries entries={menu} />
        </ContextMenu>
      ) : (
        withTip
      )}
    </li>
  );
}

const icon = (I: LucideIcon) => <I aria-hidden className="size-4 shrink-0 opacity-80" />;

// The sidebar's translucent colour lies over a backdrop blur. The window's compositor filters the
// backdrop again for every frame the window draws, so the blur is left out while transfers draw
// their progress and while the window is not focused; over the page's plain background the
// colour alone looks the same.
export function useSidebarBlur(): boolean {
  const active = useWindowActive();
  const transferring = useTransfersStore((s) => pendingCount(s.summary) > 0);
  return active && !transferring;
}

export function Sidebar() {
  const width = useUiStore((s) => s.sidebarWidth);
  const blur = useSidebarBlur();
  const openDialog = useUiStore((s) => s.openDialog);
  const location = useNavigationStore((s) => s.location);
  const goTo = useNavigationStore((s) => s.navigate);
  // A place chosen here hands the keyboard to its listing, so its keys work without a click.
  const navigate = (to: Location) => {
    goTo(to);
    useUiStore.getState().setListFocus(to.bucket ? to : null);
  };
  const profilesQ = useProfiles();
  const { data: places } = useLocations();
  const cmd = useSidebarCommands();

  const listed = profilesQ.isSuccess;
  useEffect(() => {
    if (listed && performance.getEntriesByName("ostrel:connections-shown").length === 0)
      performance.mark("ostrel:connections-shown");
  }, [listed]);

  const profiles = profilesQ.data?.profiles ?? [];
  const groups = profilesQ.data?.groups ?? [];
  const active = new Set(profilesQ.data?.activeIds ?? []);
  const unreached = useUnreachedProfiles();
  const byId = new Map(profiles.map((p) => [p.id, p]));
  const groupIds = new Set(groups.map((g) => g.id));
  const ids = profiles.map((p) => p.id);
  const current = location.profileId ? byId.get(location.profileId) : undefined;

  const addMenu: MenuEntry[] = [
    { label: "New connection…", icon: Plug, shortcut: "Mod+N", onSelect: () => openDialog({ type: "profile" }) },
    { label: "New group…", icon: FolderPlus, onSelect: () => openDialog({ type: "group" }) },
    { kind: "separator" },
    { label: "Import from AWS CLI…", icon: Download, onSelect: () => openDialog({ type: "aws-cli" }) },
    { label: "Import profiles or backup…", icon: Download, onSelect: () => openDialog({ type: "import" }) },
    { label: "Export profiles…", icon: Upload, onSelect: () => openDialog({ type: "export" }) },
    { kind: "separator" },
    { label: "Settings…", icon: Settings, shortcut: "Mod+,", onSelect: () => openDialog({ type: "settings" }) },
  ];

  const connectionMenu = (p: Profile): MenuEntry[] => [
    { label: "Connect", icon: Plug, onSelect: () => navigate(defaultPlace(p)) },
    { label: "Edit…", icon: Pencil, onSelect: () => openDialog({ type: "profile", profileId: p.id }) },
    { label: "Duplicate", icon: Copy, onSelect: () => void cmd.duplicate(p) },
    { label: p.isDefault ? "Remove as default" : "Set as default", icon: Star, onSelect: () => void cmd.toggleDefault(p) },
    {
      kind: "submenu",
      label: "Move to group",
      icon: FolderInput,
      items: [
        ...groups.map((g) => ({
          label: g.name,
          disabled: p.groupId === g.id,
          onSelect: () => void cmd.moveToGroup(p, g.id),
        })),
        ...(groups.length ? [{ kind: "separator" as const }] : []),
        {
          label: "No group",
          disabled: !p.groupId || !groupIds.has(p.groupId),
          onSelect: () => void cmd.moveToGroup(p, null),
        },
        { label: "New group…", onSelect: () => openDialog({ type: "group" }) },
      ],
    },
    { kind: "separator" },
    { label: "Move up", icon: ArrowUp, onSelect: () => void cmd.move(ids, p, -1) },
    { label: "Move down", icon: ArrowDown, onSelect: () => void cmd.move(ids, p, 1) },
    { kind: "separator" },
    { label: "Export…", icon: Upload, onSelect: () => openDialog({ type: "export", profileIds: [p.id] }) },
    {
      label: "Delete…",
      icon: Trash2,
      destructive: true,
      onSelect: () => openDialog({ type: "delete-profile", profileId: p.id }),
    },
  ];

  const connectionItem = (p: Profile, indent = false) => {
    const subtitle = profileSubtitle(p);
    return (
            <SidebarItem
              key={p.id}
              menu={connectionMenu(p)}
              indent={indent}
              icon={<ProfileBadge profile={p} size={18} />}
              label={p.name}
              subtitle={subtitle}
              tooltip={`${p.name} — ${subtitle}`}
              active={location.profileId === p.id}
              tone="soft"
              onClick={() => navigate(defaultPlace(p))}
              trailing={
                <>
                  {p.isDefault && (
                    <Star aria-label="Default connection" role="img" className="size-3 shrink-0 fill-current opacity-70" />
                  )}
                  {active.has(p.id) &&
                    (unreached.has(p.id) ? (
                      <span role="img" aria-label="Server not reachable" className="size-1.5 shrink-0 rounded-full bg-destructive" />
                    ) : (
                      <span role="img" aria-label="Connected" className="size-1.5 shrink-0 rounded-full bg-success" />
                    ))}
                </>
              }
            />
    );
  };

  const groupMenu = (g: Group): MenuEntry[] => [
    { label: "Rename group…", icon: Pencil, onSelect: () => openDialog({ type: "group", groupId: g.id }) },
    { label: "New connection in group…", icon: Plus, onSelect: () => openDialog({ type: "profile", groupId: g.id }) },
    { label: "Delete group", icon: Trash2, destructive: true, onSelect: () => void cmd.deleteGroup(g) },
  ];

  const favorites = (places?.favorites ?? []).filter((f) => byId.has(f.profileId));
  // A visit of a connection's bucket list has no bucket: it is not a place to reopen here.
  const recents = useHeldWhileHovered((places?.recents ?? []).filter((r) => byId.has(r.profileId) && r.bucket).slice(0, 8), byId);

  return (
    <nav
      aria-label="Sidebar"
      style={{ width }}
      className={cn("flex h-full shrink-0 flex-col bg-sidebar text-sidebar-foreground", blur && "backdrop-blur-[24px]")}
    >
      <div data-drag-region className={isMac() ? "h-[52px] shrink-0" : "h-[12px] shrink-0"} />
      <div className="min-h-0 flex-1 overflow-y-auto pb-3">
        {current && (
          <SidebarSection title="Quick Access">
            <SidebarItem
              icon={icon(Database)}
              label="All buckets"
              active={!location.bucket}
              onClick={() => navigate({ profileId: current.id, bucket: null, prefix: "" })}
            />
            {current.defaultBucket && (
              <SidebarItem
                icon={icon(Database)}
                label={current.defaultBucket}
                subtitle={current.defaultPrefix || "Default bucket"}
                active={sameLocation(location, defaultPlace(current))}
                onClick={() => navigate(defaultPlace(current))}
              />
            )}
          </SidebarSection>
        )}
        {favorites.length > 0 && (
          <SidebarSection title="Favorites">
            {favorites.map((f) => {
              const p = byId.get(f.profileId)!;
              return (
                      <SidebarItem
                        key={f.id}
                        menu={[{ label: "Remove from favorites", icon: Star, onSelect: () => void cmd.removeFavorite(f.id) }]}
                        icon={icon(Star)}
                        label={f.label || (f.prefix ? shownName(f.prefix) : f.bucket)}
                        subtitle={`${p.name} · ${f.bucket}${f.prefix ? `/${f.prefix}` : ""}`}
                        active={sameLocation(location, f)}
                        onClick={() => navigate({ profileId: f.profileId, bucket: f.bucket, prefix: f.prefix })}
                      />
              );
            })}
          </SidebarSection>
        )}
        <SidebarSection
          title="Connections"
          action={
            <DropdownMenu>
              <WithTooltip label="Add or import connections">
                <DropdownMenuTrigger asChild>
                  <Button variant="ghost" size="icon-xs" aria-label="Add connection">
                    <Plus />
                  </Button>
                </DropdownMenuTrigger>
              </WithTooltip>
              <DropdownMenuEntries entries={addMenu} />
            </DropdownMenu>
          }
        >
          {profilesQ.isPending && <li className="px-2 py-1 text-[13px] text-muted-foreground">Loading…</li>}
          {profilesQ.isError && !profilesQ.data && (
            <li className="px-2 py-1 text-[13px] text-destructive">Connections could not be loaded.</li>
          )}
          {profilesQ.isSuccess && profiles.length === 0 && (
            <li className="px-2 py-1 text-[13px] text-muted-foreground">No connections yet.</li>
          )}
          {profiles.filter((p) => !p.groupId || !groupIds.has(p.groupId)).map((p) => connectionItem(p))}
          {groups.map((g) => {
            const members = profiles.filter((p) => p.groupId === g.id);
            return (
              <li key={g.id}>
                <ContextMenu>
                  <ContextMenuTrigger asChild>
                    <button
                      type="button"
                      aria-expanded={!g.collapsed}
                      onClick={() => void cmd.toggleGroup(g)}
                      className="flex w-full items-center gap-1 rounded-md px-2 py-1 text-left text-[13px] font-medium outline-none hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-sidebar-ring"
                    >
                      <ChevronRight aria-hidden className={cn("size-3 transition-transform", !g.collapsed && "rotate-90")} />
                      <span className="min-w-0 flex-1 truncate">{g.name}</span>
                      <span className="text-[11px] text-muted-foreground">{members.length}</span>
                    </button>
                  </ContextMenuTrigger>
                  <ContextMenuEntries entries={groupMenu(g)} />
                </ContextMenu>
                {!g.collapsed && <ul className="flex flex-col gap-px">{members.map((p) => connectionItem(p, true))}</ul>}
              </li>
            );
          })}
        </SidebarSection>
        {recents.shown.length > 0 && (
          <SidebarSection title="Recent" {...recents.hover}>
            {recents.shown.map((r, i) => (
              <SidebarItem
                key={`${r.profileId}/${r.bucket}/${i}`}
                icon={icon(Clock)}
                label={r.bucket}
                subtitle={byId.get(r.profileId)!.name}
                onClick={() => navigate({ profileId: r.profileId, bucket: r.bucket, prefix: "" })}
              />
            ))}
          </SidebarSection>
        )}
      </div>
    </nav>
  );
}
