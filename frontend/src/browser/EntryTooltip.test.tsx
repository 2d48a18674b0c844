import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { TOOLTIP_DELAY_MS, EntryTooltip } from "./EntryTooltip";

function Listing({ dialog = false }: { dialog?: boolean }) {
  return (
    <>
      <div role="grid">
        <div role="row" data-key="photos/2024/a-long-name.jpg">
          <span>a-long-name.jpg</span>
        </div>
      </div>
      {dialog && <div role="dialog">Rename</div>}
      <EntryTooltip />
    </>
  );
}

const row = () => screen.getByText("a-long-name.jpg");
const tip = () => document.querySelector("[data-entry-tip]")?.textContent ?? null;
const rest = () => act(() => vi.advanceTimersByTime(TOOLTIP_DELAY_MS + 10));

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(document, "hasFocus").mockReturnValue(true);
  // jsdom has no layout: the entry is under the pointer wherever it is.
  document.elementFromPoint = () => row();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.restoreAllMocks();
  delete (document as Partial<Document>).elementFromPoint;
});

describe("EntryTooltip", () => {
  it("shows an entry's full key after the pointer rests on it", () => {
    render(<Listing />);
    fireEvent.pointerOver(row(), { clientX: 10, clientY: 10 });
    expect(tip()).toBeNull();
    rest();
    expect(tip()).toBe("photos/2024/a-long-name.jpg");
  });

  it("waits as long as every other tooltip of the window: half a second", () => {
    render(<Listing />);
    fireEvent.pointerOver(row(), { clientX: 10, clientY: 10 });
    act(() => vi.advanceTimersByTime(490));
    expect(tip()).toBeNull();
    act(() => vi.advanceTimersByTime(20));
    expect(tip()).toBe("photos/2024/a-long-name.jpg");
  });

  it.each([
    ["a scroll", () => fireEvent.scroll(document)],
    ["a wheel turn", () => fireEvent.wheel(row())],
    ["a press", () => fireEvent.pointerDown(row())],
    ["a key", () => fireEvent.keyDown(row(), { key: "F2" })],
    ["the window losing the focus (a chooser opening)", () => fireEvent.blur(window)],
  ])("goes at %s and does not come back until the pointer rests on an entry again", (_what, act1) => {
    render(<Listing />);
    fireEvent.pointerOver(row(), { clientX: 10, clientY: 10 });
    rest();
    expect(tip()).not.toBeNull();
    act(act1);
    expect(tip()).toBeNull();
    rest();
    expect(tip()).toBeNull();
    fireEvent.pointerOver(row(), { clientX: 12, clientY: 12 });
    rest();
    expect(tip()).toBe("photos/2024/a-long-name.jpg");
  });

  it.each([
    ["a dialog is open", { dialog: true }, () => {}],
    ["the entry scrolled away from under the pointer", {}, () => (document.elementFromPoint = () => document.body)],
    ["the window is not focused", {}, () => vi.spyOn(document, "hasFocus").mockReturnValue(false)],
  ])("does not show while %s", (_what, props, arrange) => {
    render(<Listing {...props} />);
    arrange();
    fireEvent.pointerOver(row(), { clientX: 10, clientY: 10 });
    rest();
    expect(tip()).toBeNull();
  });
});
