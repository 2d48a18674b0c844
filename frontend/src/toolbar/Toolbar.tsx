import { Fragment, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import {
  ArrowLeft,
  ArrowRight,
  ChevronRight,
  ClipboardPaste,
  Copy,
  Download,
  Ellipsis,
  FolderPlus,
  LayoutGrid,
  Link,
  List,
  PanelRight,
  RefreshCw,
  Scissors,
  Search,
  Star,
  Trash2,
  Upload,
  X,
  type LucideIcon,
} from "lucide-react";
import { breadcrumbSegments, type BreadcrumbSegment } from "../lib/format";
import { FOCUS_FILTER_EVENT, formatShortcut, isMac } from "../lib/shortcuts";
import { cn } from "../lib/utils";
import { DropdownMenuEntries, type MenuEntry } from "../components/MenuEntries";
import { Button } from "../components/ui/button";
import { useHeldText } from "../components/heldText";
import { Input } from "../components/ui/form";
import { DropdownMenu, DropdownMenuTrigger } from "../components/ui/menu";
import { Tooltip, TooltipContent, TooltipTrigger } from "../components/ui/tooltip";
import { selectedEntries, useSelectionStore, useVisibleEntriesStore } from "../state/selection";
import { s3Uri, useBrowserActions } from "../browser/useBrowserActions";
import { sameLocation, useNavigationStore } from "../state/navigation";
import { useLocations, useProfile } from "../state/queries";
import { useUiStore } from "../state/ui";
import { ProfileBadge } from "../components/ProfileBadge";
import { useSidebarCommands } from "../state/useSidebarCommands";


export function ToolbarButton({
  label,
  icon: Icon,
  shortcut,
  disabled,
  pressed,
  onClick,
  className,
  ...rest
}: {
  label: string;
  icon: LucideIcon;
  shortcut?: string;
  disabled?: boolean;
  pressed?: boolean;
  onClick?: () => void;
  className?: string;
}) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <Button
          variant="ghost"
          size="icon-sm"
          aria-label={label}
          aria-pressed={pressed}
          disabled={disabled}
          onClick={onClick}
          className={cn(pressed && "bg-accent text-accent-foreground", className)}
          {...rest}
        >
          <Icon />
        </Button>
      </TooltipTrigger>
      <TooltipContent>{shortcut ? `${label} (${formatShortcut(shortcut)})` : label}</TooltipContent>
    </Tooltip>
  );
}

const Divider = () => <div aria-hidden className="mx-1 h-5 w-px shrink-0 bg-border @max-[780px]/main:mx-0.5" />;

function Crumb({
  children,
  onClick,
  bold,
  title,
  shrink,
  current,
}: {
  children: ReactNode;
  onClick: () => void;
  bold?: boolean;
  title?: string;
  shrink: number;
  current?: boolean;
}) {
  const b = (
    <Button
      variant="ghost"
      size="xs"
      onClick={onClick}
      style={{ flexShrink: shrink }}
      data-current-crumb={current || undefined}
      className={cn("max-w-48 min-w-10 overflow-hidden text-[13px]", bold ? "font-semibold" : "font-normal")}
    >
      <span className="min-w-0 truncate">{children}</span>
    </Button>
  );
  if (!title) return b;
  return (
    <Tooltip>
      <TooltipTrigger asChild>{b}</TooltipTrigger>
      <TooltipContent>{title}</TooltipContent>
    </Tooltip>
  );
}

const Chevron = () => <ChevronRight aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />;

// Folds all but the last three segments into a menu when there are more than four, and `more`
// further segments from the front when the toolbar is too narrow; the last segment always shows.
export function splitSegments(
  segments: BreadcrumbSegment[],
  more = 0,
): { hidden: BreadcrumbSegment[]; shown: BreadcrumbSegment[] } {
  const folded = segments.length > 4 ? segments.length - 3 : 0;
  const n = Math.min(folded + more, Math.max(segments.length - 1, 0));
  return { hidden: segments.slice(0, n), shown: segments.slice(n) };
}

// Squeezing order of the breadcrumb: the connection name gives way first, then the bucket, then
// the folders from the first to the last.
// The steps are steep, so that no fraction of a pixel is taken from the current folder while an
// earlier item can still give way.
export const crumbShrink = (position: number, count: number) => 1000 ** Math.min(count - 1 - position, 4);

// How many more segments to fold so that the breadcrumb fits: one more whenever the current
// folder's name is cut short or the items overflow; counted again from none when the width changes.
function useExtraFold(ref: React.RefObject<HTMLElement | null>, key: string, max: number) {
  const [more, setMore] = useState(0);
  useEffect(() => setMore(0), [key]);
  // A wider breadcrumb may show more again: folding starts over.
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof ResizeObserver === "undefined") return;
    let last = el.clientWidth;
    const ro = new ResizeObserver(() => {
      if (el.clientWidth > last + 8) setMore(0);
      last = el.clientWidth;
    });
    ro.observe(el);
    return () => ro.disconnect();
  }, [ref]);
  useLayoutEffect(() => {
    const el = ref.current;
    const label = el?.querySelector("[data-current-crumb] span");
    const cut = !!label && label.scrollWidth > label.clientWidth;
    if (el && more < max && (cut || el.scrollWidth > el.clientWidth + 1)) setMore((m) => m + 1);
  });
  return Math.min(more, max);
}

function useFavorite() {
  const location = useNavigationStore((s) => s.location);
  const { data } = useLocations();
  return (data?.favorites ?? []).find((f) => sameLocation(f, location));
}

function Breadcrumb() {
  const location = useNavigationStore((s) => s.location);
  const navigate = useNavigationStore((s) => s.navigate);
  const profile = useProfile(location.profileId);
  const favorite = useFavorite();
  const cmd = useSidebarCommands();
  const { profileId, bucket, prefix } = location;
  const segments = breadcrumbSegments(prefix);
  const ref = useRef<HTMLElement>(null);
  // Folding goes on segment by segment until only the current folder shows; then the bucket folds.
  const pathFolds = Math.max(segments.length - 1, 0) - splitSegments(segments).hidden.length;
  const more = useExtraFold(ref, `${profileId}/${bucket}/${prefix}`, pathFolds + (segments.length ? 1 : 0));
  const { hidden, shown } = splitSegments(segments, more);
  const bucketFolded = more > pathFolds;
  const menu = [...(bucketFolded && bucket ? [{ label: bucket, prefix: "" }] : []), ...hidden];
  // Positions in the squeezing order: connection, bucket, then each shown segment.
  const count = 2 + shown.length;
  const go = (p: string) => navigate({ profileId, bucket, prefix: p });
  return (
    <nav ref={ref} aria-label="Breadcrumb" data-drag-region className="flex min-w-0 flex-1 items-center gap-0.5 overflow-hidden">
      {!profile ? (
        <span className="px-2 text-[13px] text-muted-foreground">Ostrel</span>
      ) : (
        <>
          <Button
            variant="ghost"
            size="xs"
            style={{ flexShrink: crumbShrink(0, count) }}
            className="min-w-[30px] overflow-hidden text-[13px] font-normal"
            onClick={() => navigate({ profileId, bucket: null, prefix: "" })}
          >
            <ProfileBadge profile={profile} size={16} />
            <span className="min-w-0 truncate">{profile.name}</span>
          </Button>
          {bucket && !bucketFolded && (
            <>
              <Chevron />
              <Crumb bold={!prefix} shrink={crumbShrink(1, count)} onClick={() => go("")}>
                {bucket}
              </Crumb>
            </>
          )}
          {bucket && menu.length > 0 && (
            <>
              <Chevron />
              <DropdownMenu>
                <DropdownMenuTrigger asChild>
                  <Button variant="ghost" size="xs" aria-label="Show hidden path segments">
                    …
                  </Button>
                </DropdownMenuTrigger>
                <DropdownMenuEntries align="start" entries={menu.map((s) => ({ label: s.label, onSelect: () => go(s.prefix) }))} />
              </DropdownMenu>
            </>
          )}
          {bucket &&
            shown.map((s, i) => (
              <Fragment key={s.prefix}>
                <Chevron />
                <Crumb
                  bold={i === shown.length - 1}
                  current={i === shown.length - 1}
                  shrink={crumbShrink(2 + i, count)}
                  title={s.prefix}
                  onClick={() => go(s.prefix)}
                >
                  {s.label}
                </Crumb>
              </Fragment>
            ))}
          {bucket && (
            <ToolbarButton
              label={favorite ? "Remove from favorites" : "Add to favorites"}
              icon={Star}
              pressed={!!favorite}
              className={cn(favorite && "[&_svg]:fill-current")}
              onClick={() =>
                void (favorite
                  ? cmd.unfavorite(favorite.id)
                  : cmd.addFavorite({ profileId: profileId!, bucket, prefix }))
              }
            />
          )}
        </>
      )}
    </nav>
  );
}

// The field holds what is typed itself and hands the store every key, drawing nothing; a filter
// set from elsewhere (cleared, a new place) is written into it.
function FilterField({ bucketOpen }: { bucketOpen: boolean }) {
  const typed = useUiStore((s) => s.filter !== "");
  const setFilter = useUiStore((s) => s.setFilter);
  const setSearchMode = useUiStore((s) => s.setSearchMode);
  const { ref, defaultValue } = useHeldText<HTMLInputElement>(() => useUiStore.getState().filter, useUiStore.subscribe);
  useEffect(() => {
    const focus = () => ref.current?.focus();
    window.addEventListener(FOCUS_FILTER_EVENT, focus);
    return () => window.removeEventListener(FOCUS_FILTER_EVENT, focus);
  }, []);
  return (
    <div className="relative w-56 shrink @max-[780px]/main:w-32">
      <Search aria-hidden className="pointer-events-none absolute top-1/2 left-2 size-3.5 -translate-y-1/2 text-muted-foreground" />
      <Input
        ref={ref}
        defaultValue={defaultValue}
        placeholder={bucketOpen ? "Filter this folder" : "Filter buckets"}
        aria-label={bucketOpen ? "Filter items in this folder" : "Filter buckets"}
        className="h-7 pr-7 pl-7"
        onChange={(e) => setFilter(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            setFilter("");
            setSearchMode(false);
            e.currentTarget.blur();
          } else if (e.key === "Enter" && bucketOpen) {
            // A search already shown keeps its scope (the whole bucket stays the whole bucket).
            const ui = useUiStore.getState();
            if (ui.filter.trim()) setSearchMode(true, ui.searchMode ? ui.searchScope : "folder");
          }
        }}
      />
      {typed && (
        <button
          type="button"
          aria-label="Clear filter"
          className="absolute top-1/2 right-1.5 -translate-y-1/2 rounded-sm p-0.5 text-muted-foreground hover:text-foreground"
          onClick={() => {
            setFilter("");
            setSearchMode(false);
          }}
        >
          <X className="size-3.5" />
        </button>
      )}
    </div>
  );
}

export function Toolbar() {
  const location = useNavigationStore((s) => s.location);
  const canBack = useNavigationStore((s) => s.back.length > 0);
  const canForward = useNavigationStore((s) => s.forward.length > 0);
  const { goBack, goForward } = useNavigationStore.getState();
  const profile = useProfile(location.profileId);
  const searchMode = useUiStore((s) => s.searchMode);
  // Whether a filter is typed, not its text: a key typed into the filter redraws the field alone.
  const filtered = useUiStore((s) => s.filter.trim() !== "");
  const viewMode = useUiStore((s) => s.viewMode);
  const propertiesOpen = useUiStore((s) => s.propertiesOpen);
  const { setSearchMode, setViewMode, toggleProperties } = useUiStore.getState();
  const selected = useSelectionStore((s) => s.selected);
  const clipboard = useUiStore((s) => s.clipboard);
  const visible = useVisibleEntriesStore((s) => s.visible);
  const actions = useBrowserActions();
  const favorite = useFavorite();
  const cmd = useSidebarCommands();

  const bucket = location.bucket;
  const entries = selectedEntries(selected, visible);
  const some = entries.length > 0;
  const single = entries.length === 1 ? entries[0] : undefined;

  const more: MenuEntry[] = [
    { label: "Rename…", shortcut: isMac() ? "Enter" : "F2", disabled: !single, onSelect: () => actions.rename() },
    { label: "Copy to…", icon: Copy, disabled: !some, onSelect: () => actions.copyOrMove("copy") },
    { label: "Move to…", disabled: !some, onSelect: () => actions.copyOrMove("move") },
    { kind: "separator" },
    { label: "Cut", icon: Scissors, shortcut: "Mod+X", disabled: !some, onSelect: () => actions.clipboardCopy("cut") },
    { label: "Copy", icon: Copy, shortcut: "Mod+C", disabled: !some, onSelect: () => actions.clipboardCopy("copy") },
    { label: "Paste", icon: ClipboardPaste, shortcut: "Mod+V", disabled: !clipboard, onSelect: () => void actions.paste() },
    { kind: "separator" },
    { label: "Download to…", icon: Download, disabled: !some, onSelect: () => void actions.downloadTo() },
    {
      label: "Copy S3 URI",
      disabled: !bucket,
      onSelect: () => void actions.copyText(s3Uri(bucket!, single ? single.key : location.prefix), "S3 URI"),
    },
    {
      label: favorite ? "Remove from favorites" : "Add to favorites",
      icon: Star,
      disabled: !bucket,
      onSelect: () =>
        void (favorite ? cmd.unfavorite(favorite.id) : cmd.addFavorite({ profileId: location.profileId!, bucket: bucket!, prefix: location.prefix })),
    },
    { kind: "separator" },
    { label: "Bucket properties…", disabled: !bucket, onSelect: actions.bucketInfo },
  ];

  return (
    <header
      aria-label="Toolbar"
      role="toolbar"
      data-drag-region
      className="flex h-[52px] shrink-0 items-center gap-1 border-b bg-chrome px-2"
    >
      <ToolbarButton label="Back" icon={ArrowLeft} shortcut="Mod+[" disabled={!canBack} onClick={goBack} />
      <ToolbarButton label="Forward" icon={ArrowRight} shortcut="Mod+]" disabled={!canForward} onClick={goForward} />
      <Breadcrumb />
      {profile && (
        <div className="flex shrink-0 items-center gap-1 @max-[780px]/main:gap-0.5">
          <ToolbarButton label="Refresh" icon={RefreshCw} shortcut="Mod+R" onClick={actions.refresh} />
          {bucket && (
            <>
              <ToolbarButton label="New folder" icon={FolderPlus} shortcut="Mod+Shift+N" onClick={actions.newFolder} />
              <DropdownMenu>
                <Tooltip>
                  <TooltipTrigger asChild>
                    <DropdownMenuTrigger asChild>
                      <Button variant="ghost" size="icon-sm" aria-label="Upload">
                        <Upload />
                      </Button>
                    </DropdownMenuTrigger>
                  </TooltipTrigger>
                  <TooltipContent>Upload</TooltipContent>
                </Tooltip>
                <DropdownMenuEntries
                  entries={[
                    { label: "Upload files…", shortcut: "Mod+U", onSelect: () => void actions.uploadFiles() },
                    { label: "Upload folder…", shortcut: "Mod+Shift+U", onSelect: () => void actions.uploadFolders() },
                  ]}
                />
              </DropdownMenu>
              <ToolbarButton label="Download" icon={Download} shortcut="Mod+Shift+D" disabled={!some} onClick={() => void actions.download()} />
              <ToolbarButton label="Share link" icon={Link} disabled={!single || single.isFolder} onClick={() => actions.share()} />
              <ToolbarButton label="Delete" icon={Trash2} shortcut="Mod+Backspace" disabled={!some} onClick={() => actions.remove()} />
              <DropdownMenu>
                <Tooltip>
                  <TooltipTrigger asChild>
                    <DropdownMenuTrigger asChild>
                      <Button variant="ghost" size="icon-sm" aria-label="More actions">
                        <Ellipsis />
                      </Button>
                    </DropdownMenuTrigger>
                  </TooltipTrigger>
                  <TooltipContent>More actions</TooltipContent>
                </Tooltip>
                <DropdownMenuEntries entries={more} />
              </DropdownMenu>
            </>
          )}
          <Divider />
          <FilterField bucketOpen={!!bucket} />
          {bucket && (
            <ToolbarButton
              label={searchMode ? "Back to folder" : "Search entire bucket from this folder"}
              icon={Search}
              pressed={searchMode}
              disabled={!filtered}
              onClick={() => setSearchMode(!searchMode)}
            />
          )}
          <Divider />
          <div role="group" aria-label="View" className="flex items-center">
            <ToolbarButton label="List view" icon={List} pressed={viewMode === "list"} onClick={() => setViewMode("list")} />
            <ToolbarButton label="Grid view" icon={LayoutGrid} pressed={viewMode === "grid"} onClick={() => setViewMode("grid")} />
          </div>
          <ToolbarButton
            label="Properties"
            icon={PanelRight}
            shortcut="Mod+I"
            pressed={propertiesOpen}
            onClick={() => toggleProperties()}
          />
        </div>
      )}
    </header>
  );
}
