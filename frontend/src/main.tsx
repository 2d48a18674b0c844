import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { installPageListeners } from "./app/pageListeners";
import { announceRestart } from "./lib/pageRestart";
import { markStartup } from "./startupMarks";
import { createQueryClient, seedFirstAnswers } from "./state/queries";
import "./index.css";

performance.mark("ostrel:script-start");
installPageListeners(window);
announceRestart(window);
const client = createQueryClient();
markStartup(client);
seedFirstAnswers(client);
createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App client={client} />
  </StrictMode>,
);
