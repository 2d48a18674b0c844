import { QueryClientProvider } from "@tanstack/react-query";
import { render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../test/fakeBridge";
import { createQueryClient, prefetchFirstScreen, useLocations, useProfiles, useSettings } from "./queries";

function FirstScreen() {
  const profiles = useProfiles().data;
  const settings = useSettings().data;
  const places = useLocations().data;
  if (!profiles || !settings || !places) return null;
  return <p>{`${profiles.profiles.length} connections, theme ${settings.theme}`}</p>;
}

describe("the first screen's data asked for before the first render", () => {
  afterEach(removeFakeBridge);

  it("is asked once per command and shown from the cache", async () => {
    const fake = installFakeBridge({
      list_profiles: () => ({ profiles: [{ id: "a", name: "A" }], groups: [], activeIds: [] }),
      get_settings: () => ({ theme: "dark" }),
      list_locations: () => ({ favorites: [], recent: [] }),
    });
    const client = createQueryClient();
    prefetchFirstScreen(client);
    expect(fake.calls.map((c) => c.cmd).sort()).toEqual(["get_settings", "list_locations", "list_profiles"]);
    render(
      <QueryClientProvider client={client}>
        <FirstScreen />
      </QueryClientProvider>,
    );
    expect(await screen.findByText("1 connections, theme dark")).toBeTruthy();
    expect(fake.calls.map((c) => c.cmd).sort()).toEqual(["get_settings", "list_locations", "list_profiles"]);
  });
});
