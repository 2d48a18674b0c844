import { useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { toast } from "sonner";
import { api } from "../lib/api";
import { isShell } from "../lib/bridge";
import type { AppSettings, Location, Profile, SavedLocation } from "../lib/types";
import { sameLocation, useNavigationStore } from "../state/navigation";
import { useProfiles, useSettings, useUpdateSettings } from "../state/queries";
import { queryKeys } from "../state/queryKeys";
import { useUiStore } from "../state/ui";
import { useSelectionStore } from "../browser/selection";
import { defaultPlace } from "../sidebar/profiles";

export const VIEW_SAVE_QUIET_MS = 800;
export const VISIT_QUIET_MS = 600;
export const UPDATE_CHECK_DELAY_MS = 4000;
export const UPDATE_TOAST_MS = 15_000;

type StartupSettings = Pick<AppSettings, never> & {
  startup?: string;
  lastLocation?: { profileId?: string | null; bucket?: string | null; prefix?: string | null } | null;
  defaultProfileId?: string | null;
};

// Where the window opens: the last place when asked for and its connection still exists, else
// (unless the start screen is asked for) the default connection's default place.
export function startupPlace(settings: StartupSettings, profiles: Pick<Profile, "id" | "defaultBucket" | "defaultPrefix">[]): Location | null {
  const exists = (id: string | null | undefined) => !!id && profiles.some((p) => p.id === id);
  const last = settings.lastLocation;
  if (settings.startup === "restore-last-location" && last && exists(last.profileId)) {
    const bucket = last.bucket || null;
    return { profileId: last.profileId!, bucket, prefix: bucket ? (last.prefix ?? "") : "" };
  }
  if (settings.startup === "show-welcome") return null;
  const p = profiles.find((x) => x.id === settings.defaultProfileId);
  if (!p) return null;
  return defaultPlace(p);
}

// Whether the listing of a visited bucket place found that the bucket does not exist (a name
// mistyped in "Open by name…"), waiting for a listing still under way; such a visit is not
// recorded among the recent buckets.
function bucketMissing(qc: QueryClient, place: SavedLocation): Promise<boolean> {
  if (!place.bucket) return Promise.resolve(false);
  const cache = qc.getQueryCache();
  const key = queryKeys.objects(place.profileId, place.bucket, place.prefix);
  const settled = () => {
    const q = cache.find({ queryKey: key, exact: true });
    if (q?.state.status === "pending") return null;
    return q?.state.status === "error" && (q.state.error as { code?: string } | null)?.code === "no_such_bucket";
  };
  const now = settled();
  if (now !== null) return Promise.resolve(now);
  return new Promise((resolve) => {
    const off = cache.subscribe(() => {
      const done = settled();
      if (done === null) return;
      off();
      resolve(done);
    });
  });
}

const viewFields = () => {
  const s = useUiStore.getState();
  return { viewMode: s.viewMode, transferPanelOpen: s.transferPanelOpen, sidebarWidth: s.sidebarWidth };
};

// Restores the view settings and the start-up place once, checks for an update a few seconds
// later, then saves view settings after changes and records the places visited. Answers whether
// the first screen is known: the start-up place restored, or the settings or connections failed
// to load (the views then show the failure).
export function useSessionPersistence(): boolean {
  const qc = useQueryClient();
  const settingsQ = useSettings();
  const profilesQ = useProfiles();
  const settings = settingsQ.data;
  const profiles = profilesQ.data;
  const save = useUpdateSettings().mutate;
  const saveRef = useRef(save);
  saveRef.current = save;
  const started = useRef(false);
  const [armed, setArmed] = useState(false);

  // Before the frame is painted: the first frame with content is already at the start-up place.
  useLayoutEffect(() => {
    if (started.current || !settings || !profiles) return;
    started.current = true;
    const ui = useUiStore.getState();
    const saved = settings.ui ?? {};
    if (saved.viewMode === "list" || saved.viewMode === "grid") ui.setViewMode(saved.viewMode);
    if (typeof saved.transferPanelOpen === "boolean") ui.toggleTransferPanel(saved.transferPanelOpen);
    if (typeof saved.sidebarWidth === "number") ui.setSidebarWidth(saved.sidebarWidth);
    const place = startupPlace(settings as StartupSettings, profiles.profiles);
    if (place) useNavigationStore.getState().navigate(place);
    setArmed(true);
  }, [settings, profiles]);

  // The update check, once per page load.
  useEffect(() => {
    if (!armed || !isShell()) return;
    const cached = qc.getQueryData<AppSettings>(queryKeys.settings());
    if (!(cached?.updates as { autoCheck?: boolean } | undefined)?.autoCheck) return;
    const timer = setTimeout(() => {
      api
        .checkForUpdate()
        .then((update) => {
          if (!update) return;
          toast.info(`Ostrel ${update.version} is available`, {
            duration: UPDATE_TOAST_MS,
            action: { label: "View", onClick: () => useUiStore.getState().openDialog({ type: "update", info: update }) },
          });
        })
        .catch(() => {});
    }, UPDATE_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [armed, qc]);

  // View settings, saved after a quiet spell when they differ from the saved ones.
  useEffect(() => {
    if (!armed) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = useUiStore.subscribe((s, prev) => {
      if (s.viewMode === prev.viewMode && s.transferPanelOpen === prev.transferPanelOpen && s.sidebarWidth === prev.sidebarWidth) return;
      clearTimeout(timer);
      timer = setTimeout(() => {
        const cached = qc.getQueryData<AppSettings>(queryKeys.settings());
        if (!cached) return;
        const ui = { ...cached.ui, ...viewFields() };
        if (JSON.stringify(ui) !== JSON.stringify(cached.ui)) saveRef.current({ ...cached, ui });
      }, VIEW_SAVE_QUIET_MS);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [armed, qc]);

  // A new place starts without a filter, search or selection; the last one of a quick series is recorded.
  useEffect(() => {
    if (!armed || !isShell()) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = useNavigationStore.subscribe((s, prev) => {
      const to = s.location;
      if (sameLocation(to, prev.location) || !to.profileId) return;
      const ui = useUiStore.getState();
      ui.setSearchMode(false);
      ui.setFilter("");
      useSelectionStore.getState().clear();
      clearTimeout(timer);
      timer = setTimeout(() => {
        const bucket = to.bucket ?? "";
        const place = { profileId: to.profileId!, bucket, prefix: to.prefix };
        void bucketMissing(qc, place).then((missing) => {
          if (missing) return;
          api
            .recordVisit(place)
            .then(() => {
              // The back end keeps the visit as the last place; the cached settings follow, so that a
              // later save of the whole record does not put an older place back.
              qc.setQueryData<AppSettings>(queryKeys.settings(), (s) => (s ? { ...s, lastLocation: place } : s));
              if (bucket) void qc.invalidateQueries({ queryKey: queryKeys.locations() });
            })
            .catch(() => {});
        });
      }, VISIT_QUIET_MS);
    });
    return () => {
      off();
      clearTimeout(timer);
    };
  }, [armed, qc]);

  // Once shown, the window stays: a view that asks again for a failed list puts the query back to
  // pending, which must not bring the empty frame back.
  const shown = useRef(false);
  if (armed || settingsQ.isError || profilesQ.isError) shown.current = true;
  return shown.current;
}
