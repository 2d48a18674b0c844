import { Cloud, Server } from "lucide-react";
import type { Profile } from "../lib/types";
import { cn } from "../lib/utils";
import { badgeColor, type ProfileColor } from "../lib/profiles";

export const BG: Record<ProfileColor, string> = {
  blue: "bg-blue-500",
  sky: "bg-sky-500",
  teal: "bg-teal-500",
  green: "bg-green-500",
  amber: "bg-amber-500",
  orange: "bg-orange-500",
  red: "bg-red-500",
  pink: "bg-pink-500",
  purple: "bg-purple-500",
  slate: "bg-slate-500",
};

export function ProfileBadge({ profile, size = 20 }: { profile: Pick<Profile, "color" | "endpoint">; size?: number }) {
  const Icon = profile.endpoint ? Server : Cloud;
  const color = badgeColor(profile);
  return (
    <span
      aria-hidden
      data-color={color}
      className={cn("inline-flex shrink-0 items-center justify-center rounded-md text-white", BG[color])}
      style={{ width: size, height: size }}
    >
      <Icon style={{ width: size * 0.6, height: size * 0.6 }} strokeWidth={2} />
    </span>
  );
}
