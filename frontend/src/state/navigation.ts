import { create } from "zustand";
import { parentPrefix } from "../lib/format";
import type { Location } from "../lib/types";

export const startLocation: Location = { profileId: null, bucket: null, prefix: "" };
export const MAX_HISTORY = 100;

export const sameLocation = (a: Location, b: Location) =>
  a.profileId === b.profileId && a.bucket === b.bucket && a.prefix === b.prefix;

interface NavigationState {
  location: Location;
  back: Location[];
  forward: Location[];
  navigate(to: Location): void;
  goBack(): void;
  goForward(): void;
  goUp(): void;
  forgetProfile(profileId: string): void;
}

export const useNavigationStore = create<NavigationState>((set, get) => ({
  location: startLocation,
  back: [],
  forward: [],
  navigate(to) {
    const { location, back } = get();
    if (sameLocation(location, to)) return;
    const nextBack = location.profileId ? [...back, location].slice(-MAX_HISTORY) : back;
    set({ location: to, back: nextBack, forward: [] });
  },
  goBack() {
    const { location, back, forward } = get();
    if (!back.length) return;
    set({ location: back[back.length - 1], back: back.slice(0, -1), forward: [location, ...forward] });
  },
  goForward() {
    const { location, back, forward } = get();
    if (!forward.length) return;
    set({ location: forward[0], back: [...back, location].slice(-MAX_HISTORY), forward: forward.slice(1) });
  },
  goUp() {
    const { location, navigate } = get();
    if (!location.bucket) return;
    if (!location.prefix) navigate({ profileId: location.profileId, bucket: null, prefix: "" });
    else navigate({ ...location, prefix: parentPrefix(location.prefix) });
  },
  forgetProfile(profileId) {
    const { location, back, forward } = get();
    const keep = (l: Location) => l.profileId !== profileId;
    set({
      back: back.filter(keep),
      forward: forward.filter(keep),
      location: location.profileId === profileId ? startLocation : location,
    });
  },
}));
