import { expect } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { useUiStore, type DialogType } from "../state/ui";

// Opens the request as the dialog host would and hands it back for the dialog's props.
export const open = (d: DialogType) => {
  act(() => void useUiStore.getState().openDialog(d));
  return d;
};

export const type = (label: string, value: string) => fireEvent.change(screen.getByLabelText(label), { target: { value } });

export const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;

// Picks an option of the select labelled `label` with the keyboard and waits for the list to close.
export async function choose(label: string, option: string) {
  fireEvent.keyDown(screen.getByLabelText(label), { key: "Enter" });
  fireEvent.keyDown(await screen.findByRole("option", { name: option }), { key: "Enter" });
  await waitFor(() => expect(screen.queryByRole("listbox")).toBeNull());
}
