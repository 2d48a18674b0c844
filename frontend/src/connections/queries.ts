import { useQuery } from "@tanstack/react-query";
import { api } from "../lib/api";
import { queryKeys } from "../state/queryKeys";

// The AWS CLI files' profiles: the editor reuses an answer younger than a minute for its
// suggestions, and reads the files only while a kind needs a profile name; the import dialog
// passes 0 to ask again whenever it opens.
export const useAwsCliDiscovery = (staleTime = 60_000, enabled = true) =>
  useQuery({
    enabled,
    queryKey: queryKeys.awsCli(),
    queryFn: () => api.discoverAwsCliProfiles(),
    staleTime,
    retry: false,
    refetchOnMount: staleTime === 0 ? "always" : true,
  });
