import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { installPageListeners } from "./app/pageListeners";
import "./index.css";

performance.mark("ostrel:script-start");
installPageListeners(window);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
