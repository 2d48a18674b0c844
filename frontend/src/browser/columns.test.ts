import { describe, expect, it } from "vitest";
import { listColumns } from "./columns";

// List widths: a 1100 or 960 px window with the default sidebar and the properties panel open
// leaves about 531 or 391 px; the smallest window 351 px.
describe("list columns", () => {
  it.each([
    [0, false, true, "minmax(0,1fr) 120px 90px 150px 110px"],
    [1200, false, true, "minmax(0,1fr) 120px 90px 150px 110px"],
    [1200, true, false, "20px minmax(0,1fr) 120px 90px 150px"],
    [610, false, true, "minmax(0,1fr) 120px 90px 150px 110px"],
    [609, false, true, "minmax(0,1fr) 120px 90px 150px"],
    [531, false, true, "minmax(0,1fr) 120px 90px 150px"],
    [519, true, true, "20px minmax(0,1fr) 120px 90px"],
    [391, false, true, "minmax(0,1fr) 120px 90px"],
    [351, false, true, "minmax(0,1fr) 120px 90px"],
    [351, true, true, "20px minmax(0,1fr) 90px"],
    [200, false, false, "minmax(0,1fr) 90px"],
  ])("at %i px (checkboxes %s, storage class %s): %s", (width, checkboxes, storageClass, template) => {
    const c = listColumns(width, checkboxes, storageClass);
    expect(c.template).toBe(template);
    expect([c.kind, c.modified, c.storageClass]).toEqual([template.includes("120px"), template.includes("150px"), template.includes("110px")]);
  });
});
