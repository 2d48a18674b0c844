import { afterEach, describe, expect, it } from "vitest";
import { cleanup, render, screen, waitFor } from "@testing-library/react";
import { layoutBlocks } from "./textLayout";
import { TextPreviewView } from "./TextPreviewView";

afterEach(cleanup);

describe("TextPreviewView", () => {
  it("hands a long text to layout in steps and ends with all of it, marked busy until then", async () => {
    const text = "line\n".repeat(20_000);
    const layout = layoutBlocks(text);
    render(<TextPreviewView label="big.log" text={{ ...layout, truncatedNote: null }} />);
    const pre = screen.getByLabelText("Preview of big.log");
    expect(pre.getAttribute("aria-busy")).toBe("true");
    expect(pre.textContent!.length).toBeLessThan(text.length);
    await waitFor(() => expect(pre.getAttribute("aria-busy")).toBe("false"), { timeout: 30_000 });
    expect(pre.textContent).toBe(text);
  });

  it("marks where combining marks were left out and counts them in the header", () => {
    const layout = layoutBlocks(`a${"\u0301".repeat(1_030)}b`);
    render(<TextPreviewView label="marks.txt" text={{ ...layout, truncatedNote: null }} />);
    expect(screen.getByLabelText("Preview of marks.txt").textContent).toBe(`a${"\u0301".repeat(30)}…b`);
    expect(screen.getByText(`${new Intl.NumberFormat().format(1_000)} combining marks left out`)).toBeTruthy();
  });
});
