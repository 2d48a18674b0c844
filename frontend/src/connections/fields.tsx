import { useId, useState, type ComponentProps, type ReactNode } from "react";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/form";
import { cn } from "../lib/utils";

// A labelled control with an optional muted hint under it; the control gets the id passed to it.
export function Field({
  label,
  hint,
  className,
  children,
}: {
  label: string;
  hint?: ReactNode;
  className?: string;
  children: (id: string) => ReactNode;
}) {
  const id = useId();
  return (
    <div className={cn("grid content-start gap-1.5", className)}>
      <label htmlFor={id} className="text-[13px] font-medium">
        {label}
      </label>
      {children(id)}
      {hint && <div className="text-[11px] text-muted-foreground">{hint}</div>}
    </div>
  );
}

// A masked text field with a toggle that shows what was typed.
export function SecretInput({ className, ...props }: Omit<ComponentProps<"input">, "type">) {
  const [shown, setShown] = useState(false);
  return (
    <div className={cn("flex gap-1.5", className)}>
      <Input
        {...props}
        type={shown ? "text" : "password"}
        autoComplete="off"
        spellCheck={false}
        className="font-mono"
      />
      <Button type="button" variant="outline" size="sm" className="h-8" onClick={() => setShown((s) => !s)}>
        {shown ? "Hide" : "Show"}
      </Button>
    </div>
  );
}
