import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

// Joins class names; where two set the same style property, the later (the caller's) wins.
export function cn(...inputs: ClassValue[]) {
  return twMerge(clsx(inputs));
}
