import { useState, type ComponentProps } from "react";
import { Button } from "../components/ui/button";
import { Input } from "../components/ui/form";
import { cn } from "../lib/utils";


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
