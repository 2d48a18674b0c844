import { useQueryClient } from "@tanstack/react-query";
import { useMemo } from "react";
import { api } from "../lib/api";
import { toastError, toastSuccess } from "../lib/toast";
import type { Group, Profile, ProfileInput, SavedLocation } from "../lib/types";
import { queryKeys } from "./queryKeys";

export function profileInput(p: Profile): ProfileInput {
  const { name, region, endpoint, auth, defaultBucket, defaultPrefix, pathStyle, groupId, color, options } = p;
  return { name, region, endpoint, auth, defaultBucket, defaultPrefix, pathStyle, groupId, color, options };
}

// Swaps a connection with its neighbour in the full list; null when there is none on that side.
export function reorderedIds(ids: string[], id: string, step: -1 | 1): string[] | null {
  const i = ids.indexOf(id);
  const j = i + step;
  if (i < 0 || j < 0 || j >= ids.length) return null;
  const out = ids.slice();
  [out[i], out[j]] = [out[j], out[i]];
  return out;
}

export function useSidebarCommands() {
  const qc = useQueryClient();
  return useMemo(() => {
    const refreshProfiles = () => qc.invalidateQueries({ queryKey: queryKeys.profiles() });
    const refreshLocations = () => qc.invalidateQueries({ queryKey: queryKeys.locations() });
    const run = async (work: () => Promise<unknown>, title?: string, after: () => Promise<unknown> = refreshProfiles) => {
      try {
        await work();
        await after();
      } catch (e) {
        toastError(e, title);
      }
    };
    return {
      duplicate: (p: Profile) => run(() => api.duplicateProfile(p.id), "Could not duplicate the connection"),
      toggleDefault: (p: Profile) =>
        run(
          () => api.setDefaultProfile(p.isDefault ? null : p.id),
          undefined,
          () => Promise.all([refreshProfiles(), qc.invalidateQueries({ queryKey: queryKeys.settings() })]),
        ),
      moveToGroup: (p: Profile, groupId: string | null) =>
        run(() => api.updateProfile(p.id, { ...profileInput(p), groupId })),
      move: (ids: string[], p: Profile, step: -1 | 1) => {
        const next = reorderedIds(ids, p.id, step);
        if (!next) return Promise.resolve();
        return run(() => api.reorderProfiles(next));
      },
      toggleGroup: async (g: Group) => {
        try {
          await api.saveGroup({ id: g.id, name: g.name, collapsed: !g.collapsed });
        } catch (e) {
          toastError(e);
        }
        await refreshProfiles();
      },
      deleteGroup: (g: Group) =>
        run(async () => {
          await api.deleteGroup(g.id);
          await refreshProfiles();
          toastSuccess(`Deleted group \u201c${g.name}\u201d`, "Its connections were kept and are now ungrouped.");
        }, undefined, async () => {}),
      removeFavorite: async (id: string) => {
        try {
          await api.removeFavorite(id);
        } catch (e) {
          toastError(e);
        }
        await refreshLocations();
      },
      addFavorite: (location: SavedLocation) => run(() => api.addFavorite(location), undefined, refreshLocations),
      unfavorite: (id: string) => run(() => api.removeFavorite(id), undefined, refreshLocations),
    };
  }, [qc]);
}
