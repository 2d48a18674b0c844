// Data hooks over the one query cache; views read back-end state only through these.
import {
  QueryClient,
  keepPreviousData,
  queryOptions,
  useInfiniteQuery,
  useMutation,
  useQuery,
  useQueryClient,
} from "@tanstack/react-query";
import { useCallback, useEffect, useRef } from "react";
import { api } from "../lib/api";
import type { AppSettings, ObjectDetails, ObjectPage, ProfileList } from "../lib/types";
import { queryKeys } from "./queryKeys";
import { imagePicture } from "../preview/imagePicture";
import { useTransfersStore } from "./transfers";

export function createQueryClient() {
  return new QueryClient({
    defaultOptions: {
      queries: { refetchOnWindowFocus: false, retry: 1 },
      mutations: { retry: false },
    },
  });
}

// The answers the shell hands the page with its first load (window.ostrelFirstAnswers), by command:
// put in the cache before the first render, so the first screen is drawn without asking. Read
// once; anything else in the object is ignored.
const FIRST_ANSWERS: Record<string, readonly unknown[]> = {
  get_settings: queryKeys.settings(),
  list_profiles: queryKeys.profiles(),
  list_locations: queryKeys.locations(),
};

export function seedFirstAnswers(client: QueryClient, win: { ostrelFirstAnswers?: unknown } = window) {
  const answers = win.ostrelFirstAnswers;
  delete win.ostrelFirstAnswers;
  if (typeof answers !== "object" || answers === null) return;
  for (const [command, key] of Object.entries(FIRST_ANSWERS)) {
    const value = (answers as Record<string, unknown>)[command];
    if (value !== undefined && value !== null) client.setQueryData(key, value);
  }
}

export const useProfiles = () =>
  useQuery({ queryKey: queryKeys.profiles(), queryFn: api.listProfiles, staleTime: 30_000 });

// The settings and the application's facts change only through this page: read once.
export const settingsQuery = queryOptions({ queryKey: queryKeys.settings(), queryFn: api.getSettings, staleTime: Infinity });
export const appInfoQuery = queryOptions({ queryKey: queryKeys.appInfo(), queryFn: api.appInfo, staleTime: Infinity });

export const useSettings = () => useQuery(settingsQuery);

export const useAppInfo = () => useQuery(appInfoQuery);

export const useLocations = () =>
  useQuery({ queryKey: queryKeys.locations(), queryFn: api.listLocations, staleTime: 10_000 });

// The sidebar's "Connected" mark follows the back end's live clients (`activeIds`), which a
// listing may create (or, failing, drop): the connection list is asked again when a listing
// settles in a way the cached list does not already show.
function followingClients<T>(qc: QueryClient, profileId: string, request: Promise<T>): Promise<T> {
  const listed = () => qc.getQueryData<ProfileList>(queryKeys.profiles())?.activeIds?.includes(profileId) ?? false;
  // A list still being fetched may have been answered before this listing: it is asked again.
  const refresh = () => void qc.cancelQueries({ queryKey: queryKeys.profiles() }).then(() => qc.invalidateQueries({ queryKey: queryKeys.profiles() }));
  return request.then(
    (answer) => {
      if (!listed()) refresh();
      return answer;
    },
    (e) => {
      refresh();
      throw e;
    },
  );
}

export function useBuckets(profileId: string | null | undefined) {
  const qc = useQueryClient();
  return useQuery({
    queryKey: queryKeys.buckets(profileId),
    queryFn: () => followingClients(qc, profileId!, api.listBuckets(profileId!)),
    enabled: !!profileId,
    staleTime: 60_000,
    retry: false,
  });
}

export function useObjectPages(profileId: string | null | undefined, bucket: string | null | undefined, prefix: string) {
  const qc = useQueryClient();
  const q = useInfiniteQuery({
    queryKey: queryKeys.objects(profileId, bucket, prefix),
    queryFn: ({ pageParam }) => {
      const page = api.listObjects(profileId!, bucket!, prefix, pageParam);
      // The first page is the one that may have made the connection's client.
      return pageParam === null ? followingClients(qc, profileId!, page) : page;
    },
    initialPageParam: null as string | null,
    // An empty token names no page: asking with it would bring the first page again.
    getNextPageParam: (last: ObjectPage) => last.nextToken || undefined,
    enabled: !!profileId && !!bucket,
    staleTime: 15_000,
    retry: false,
    placeholderData: keepPreviousData,
  });
  return {
    ...q,
    pages: q.data?.pages ?? [],
    hasNextPage: q.hasNextPage,
    isFetchingNextPage: q.isFetchingNextPage,
    fetchNextPage: q.fetchNextPage,
  };
}

export const useObjectDetails = (profileId: string | null | undefined, bucket: string | null | undefined, key: string | null | undefined) =>
  useQuery({
    queryKey: queryKeys.details(profileId, bucket, key),
    queryFn: () => api.headObject(profileId!, bucket!, key!),
    enabled: !!profileId && !!bucket && !!key && !key.endsWith("/"),
    staleTime: 30_000,
    retry: false,
  });

// A bucket's properties and its incomplete multipart uploads, for the bucket properties dialog
// ("none" while no connection is open: nothing is fetched then).
export const useBucketInfo = (profileId: string | null | undefined, bucket: string) =>
  useQuery({
    queryKey: queryKeys.bucketInfo(profileId ?? "none", bucket),
    queryFn: () => api.bucketInfo(profileId ?? "none", bucket),
    enabled: !!profileId,
    retry: false,
  });
export const useMultipartUploads = (profileId: string | null | undefined, bucket: string) =>
  useQuery({
    queryKey: queryKeys.multipart(profileId ?? "none", bucket),
    queryFn: () => api.listMultipartUploads(profileId ?? "none", bucket),
    enabled: !!profileId,
    retry: false,
  });

// The first page of a folder in the copy and move dialog's destination picker.
export const FOLDER_PICKER_PAGE = 1000;
export const useFolderPicker = (profileId: string | null, bucket: string, prefix: string) =>
  useQuery({
    queryKey: queryKeys.folderPicker(profileId, bucket, prefix),
    queryFn: () => api.listObjects(profileId!, bucket, prefix, null, FOLDER_PICKER_PAGE),
    enabled: !!profileId && bucket !== "",
    retry: false,
  });

// A preview's call under a request id of its own, ended in the program (its download, its decode)
// when no view wants its answer any more: another file is selected, the preview closes.
let previewRequests = 0;
async function endedWhenLeft<T>(signal: AbortSignal, run: (requestId: string) => Promise<T>): Promise<T> {
  const id = `preview-${++previewRequests}`;
  const cancel = () => void api.cancelImagePreview(id).catch(() => {});
  signal.addEventListener("abort", cancel);
  try {
    return await run(id);
  } finally {
    signal.removeEventListener("abort", cancel);
  }
}

// An object's first bytes for its preview: kept fresh for five minutes, dropped a minute after
// the last preview of them closes.
const PREVIEW_FRESH_MS = 5 * 60_000;
const PREVIEW_DROP_MS = 60_000;
export const useObjectPreviewBytes = (profileId: string, details: ObjectDetails, maxBytes: number, enabled: boolean) =>
  useQuery({
    queryKey: queryKeys.preview(profileId, details.bucket, details.key, details.etag ?? null, maxBytes),
    queryFn: ({ signal }) => endedWhenLeft(signal, (id) => api.previewObject(profileId, details.bucket, details.key, maxBytes, id)),
    enabled,
    staleTime: PREVIEW_FRESH_MS,
    gcTime: PREVIEW_DROP_MS,
    retry: false,
  });

// An image's picture drawn by the decoder process for a box of width x height device pixels,
// kept like the preview bytes.
export const useImagePicture = (profileId: string, details: ObjectDetails, box: { width: number; height: number } | null, enabled: boolean) =>
  useQuery({
    queryKey: queryKeys.previewImage(profileId, details.bucket, details.key, details.etag ?? null, box?.width ?? 0, box?.height ?? 0),
    queryFn: ({ signal }) =>
      endedWhenLeft(signal, async (id) => imagePicture(await api.previewImage(profileId, details.bucket, details.key, id, box!.width, box!.height))),
    enabled: enabled && box !== null,
    staleTime: PREVIEW_FRESH_MS,
    gcTime: PREVIEW_DROP_MS,
    retry: false,
  });

export function useProfile(id: string | null | undefined) {
  const { data } = useProfiles();
  return (id && data?.profiles.find((p) => p.id === id)) || null;
}

export function useUpdateSettings() {
  const qc = useQueryClient();
  return useMutation({
    mutationFn: (settings: AppSettings) => api.updateSettings(settings),
    onMutate: async (settings) => {
      await qc.cancelQueries({ queryKey: queryKeys.settings() });
      const previous = qc.getQueryData<AppSettings>(queryKeys.settings());
      qc.setQueryData(queryKeys.settings(), settings);
      return { previous };
    },
    onError: (_e, _s, ctx) => {
      if (ctx?.previous !== undefined) qc.setQueryData(queryKeys.settings(), ctx.previous);
    },
    onSuccess: (saved) => qc.setQueryData(queryKeys.settings(), saved),
  });
}

export function useSettingsEditor() {
  const qc = useQueryClient();
  const { mutateAsync } = useUpdateSettings();
  return useCallback(
    (change: (s: AppSettings) => void) => {
      const cached = qc.getQueryData<AppSettings>(queryKeys.settings());
      if (!cached) return Promise.resolve(undefined);
      const copy = structuredClone(cached);
      change(copy);
      return mutateAsync(copy);
    },
    [qc, mutateAsync],
  );
}

export const COMPLETION_QUIET_MS = 400;
export const COMPLETION_WINDOW = 20;
// A refresh lists every loaded page of a listing again: while finished writes keep arriving in
// spells (a busy machine spaces the transfer events out), a listing is refreshed at most this often.
export const COMPLETION_REFRESH_GAP_MS = 2_000;

// Refreshes the listings of buckets that finished remote writes touched, after a quiet spell.
export function useCompletionRefresh() {
  const qc = useQueryClient();
  const completions = useTransfersStore((s) => s.completions);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const pending = useRef(new Map<string, { profileId: string; bucket: string }>());
  const lastRefresh = useRef(Number.NEGATIVE_INFINITY);
  useEffect(() => {
    if (!completions.length) return;
    for (const c of completions.slice(-COMPLETION_WINDOW)) {
      pending.current.set(JSON.stringify([c.profileId, c.bucket]), { profileId: c.profileId, bucket: c.bucket });
    }
    clearTimeout(timer.current);
    const wait = Math.max(COMPLETION_QUIET_MS, lastRefresh.current + COMPLETION_REFRESH_GAP_MS - Date.now());
    timer.current = setTimeout(() => {
      lastRefresh.current = Date.now();
      const buckets = [...pending.current.values()];
      pending.current.clear();
      for (const b of buckets) void qc.invalidateQueries({ queryKey: queryKeys.bucketObjects(b.profileId, b.bucket) });
    }, wait);
    return () => clearTimeout(timer.current);
  }, [completions, qc]);
}
