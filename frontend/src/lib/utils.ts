import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names; where two set the same style property, the later (the caller's) wins.
export function cn(...inputs: ClassValue[]) {
  return twMerge(clsx(inputs));
}

// A copy of the set with the item added (on) or removed.
export function withMember<T>(set: ReadonlySet<T>, item: T, on: boolean): Set<T> {
  const next = new Set(set);
  if (on) next.add(item);
  else next.delete(item);
  return next;
}
