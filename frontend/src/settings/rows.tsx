import { useId, useState, type ReactNode } from "react";
import { Input } from "../components/ui/form";
import { digitsOnly } from "../lib/format";

export function SettingRow({ label, hint, children, labelFor }: { label: string; hint?: string; children?: ReactNode; labelFor?: string }) {
  return (
    <div className="flex items-center gap-4 py-3" role="group" aria-label={label}>
      <div className="w-[220px] shrink-0">
        <label htmlFor={labelFor} className="text-[13px] font-medium">
          {label}
        </label>
        {hint && <p className="mt-0.5 text-[12px] text-muted-foreground">{hint}</p>}
      </div>
      <div className="flex min-w-0 flex-1 items-center justify-end gap-2">{children}</div>
    </div>
  );
}

// The number a digits-only field settles on when it loses the focus.
export function settleNumber(text: string, min: number, max: number): number {
  const n = Number(text);
  const v = text === "" || n === 0 ? min : n;
  return Math.min(max, Math.max(min, v));
}

export function NumberSetting({
  value,
  min,
  max,
  onChange,
  suffix,
  label,
}: {
  value: number;
  min: number;
  max: number;
  onChange: (n: number) => void;
  suffix?: string;
  label: string;
}) {
  const id = useId();
  const [text, setText] = useState(String(value));
  const blur = () => {
    const n = settleNumber(text, min, max);
    setText(String(n));
    if (n !== value) onChange(n);
  };
  return (
    <>
      <Input
        id={id}
        aria-label={label}
        inputMode="numeric"
        className="w-24 text-right"
        value={text}
        onChange={(e) => setText(digitsOnly(e.target.value))}
        onBlur={blur}
      />
      {suffix && <span className="text-[13px] text-muted-foreground">{suffix}</span>}
    </>
  );
}
