import { Search, Unplug } from "lucide-react";
import { EmptyState } from "../components/EmptyState";

// Faces of the main region until the browsing views take it over.
export const Welcome = () => (
  <EmptyState icon={Unplug} title="No connection open" description="Choose a connection in the sidebar to browse its buckets." />
);
export const SearchResults = () => <EmptyState icon={Search} title="Search" />;
