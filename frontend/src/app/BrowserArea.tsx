import { useLayoutEffect, useRef } from "react";
import { useNavigationStore } from "../state/navigation";
import { useUiStore } from "../state/ui";
import { DropOverlay } from "./DropOverlay";
import { BucketList } from "../browser/BucketList";
import { ObjectList } from "../browser/ObjectList";
import { SearchResults, Welcome } from "./views";
import { afterFirstScreen, useLaterModule } from "../lib/afterFirstScreen";

// The properties panel and its preview are closed at the start.
const properties = afterFirstScreen(() => import("../properties/PropertiesPanel"));

function PropertiesPanel() {
  const Panel = useLaterModule(properties)?.PropertiesPanel;
  return Panel ? <Panel /> : null;
}

export function chooseView(
  profileId: string | null,
  bucket: string | null,
  searchMode: boolean,
  filter: string,
): "welcome" | "buckets" | "search" | "objects" {
  if (!profileId) return "welcome";
  if (!bucket) return "buckets";
  return searchMode && filter.trim() ? "search" : "objects";
}

const VIEWS = { welcome: Welcome, buckets: BucketList, search: SearchResults, objects: ObjectList };

export function BrowserArea() {
  const { profileId, bucket } = useNavigationStore((s) => s.location);
  const searchMode = useUiStore((s) => s.searchMode);
  // Whether a filter is typed, not its text: a key typed into the filter does not redraw the view.
  const filter = useUiStore((s) => (s.filter.trim() ? "filtered" : ""));
  const propertiesOpen = useUiStore((s) => s.propertiesOpen);
  const view = chooseView(profileId, bucket, searchMode, filter);
  const View = VIEWS[view];
  // The first screen with content, on the page's timeline (read by the start-up benchmark and the
  // journeys): which view it showed.
  const firstView = useRef(view);
  useLayoutEffect(() => {
    if (performance.getEntriesByName("ostrel:first-screen").length === 0)
      performance.mark("ostrel:first-screen", { detail: { view: firstView.current } });
  }, []);
  return (
    <div className="relative flex min-h-0 flex-1">
      <main aria-label="Browser" className="flex min-w-0 flex-1 flex-col bg-background">
        <View />
      </main>
      {propertiesOpen && bucket && profileId && <PropertiesPanel />}
      <DropOverlay />
    </div>
  );
}
