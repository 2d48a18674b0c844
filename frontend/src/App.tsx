import { useEffect, useState } from "react";
import { invokeCommand, isShell } from "./lib/bridge";

export function App() {
  const [status, setStatus] = useState("Starting…");
  useEffect(() => {
    if (!isShell()) {
      setStatus("Running outside the desktop shell.");
      return;
    }
    invokeCommand("get_settings")
      .then(() => setStatus("Ready."))
      .catch((e: { message: string }) => setStatus(e.message));
  }, []);
  return (
    <main className="flex h-full flex-col items-center justify-center gap-2">
      <div data-drag-region className="text-lg font-semibold">
        Ostrel
      </div>
      <p id="status" className="text-sm text-gray-500">
        {status}
      </p>
    </main>
  );
}
