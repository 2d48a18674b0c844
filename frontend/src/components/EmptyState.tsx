import type { ComponentType, ReactNode } from "react";
import { cn } from "../lib/utils";

const tones = {
  default: "bg-muted text-muted-foreground",
  warning: "bg-warning/15 text-warning",
  error: "bg-destructive/10 text-destructive",
};

export function EmptyState({
  icon: Icon,
  title,
  description,
  children,
  tone = "default",
}: {
  icon: ComponentType<{ className?: string; strokeWidth?: number }>;
  title: string;
  description?: string;
  children?: ReactNode;
  tone?: keyof typeof tones;
}) {
  return (
    <div className="flex h-full w-full flex-col items-center justify-center gap-3 p-6 text-center">
      <div className={cn("flex size-14 items-center justify-center rounded-xl", tones[tone])}>
        <Icon className="size-7" strokeWidth={1.5} />
      </div>
      <h2 className="text-[15px] font-semibold">{title}</h2>
      {description && <p className="max-w-[28rem] text-[13px] leading-relaxed text-muted-foreground">{description}</p>}
      {children && <div className="flex flex-wrap items-center justify-center gap-2">{children}</div>}
    </div>
  );
}
