// Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the whole window: the web view's own
// zoom, set through the shell, which keeps it for the next start.
import { useEffect } from "react";
import { invoke } from "../bridge/talix";

/** The zoom steps Ctrl+plus and Ctrl+minus move between, as browsers offer them. */
export const ZOOM_STEPS: readonly number[] = [0.5, 0.67, 0.75, 0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2, 2.5, 3];

export type ZoomKey = "in" | "out" | "reset";

/** What a key press does to the zoom, if anything. */
export function zoomKey(key: {
  key: string;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  isComposing: boolean;
}): ZoomKey | null {
  if (!key.ctrlKey || key.altKey || key.metaKey || key.isComposing) return null;
  // "+" comes with Shift on most layouts, "=" without it; the keypad's own keys too.
  if (key.key === "+" || key.key === "=" || key.key === "Add") return "in";
  if (key.key === "-" || key.key === "_" || key.key === "Subtract") return "out";
  if (key.key === "0") return "reset";
  return null;
}

/** The zoom after `action` from `current`: the next step up or down, or 1. */
export function nextZoom(current: number, action: ZoomKey): number {
  if (action === "reset") return 1;
  if (action === "in") return ZOOM_STEPS.find((step) => step > current + 0.001) ?? ZOOM_STEPS[ZOOM_STEPS.length - 1]!;
  return [...ZOOM_STEPS].reverse().find((step) => step < current - 0.001) ?? ZOOM_STEPS[0]!;
}

async function applyZoom(action: ZoomKey): Promise<void> {
  const current = await invoke("shell:window.zoom");
  await invoke("shell:window.set_zoom", { level: nextZoom(typeof current === "number" ? current : 1, action) });
}

/** Listens for the zoom keys on the whole window while mounted. */
export function useZoomKeys(): void {
  useEffect(() => {
    // Presses made while one is being applied build on it, in order.
    let queue: Promise<void> = Promise.resolve();
    const onKey = (event: KeyboardEvent) => {
      const action = zoomKey(event);
      if (action === null) return;
      event.preventDefault();
      queue = queue.then(() => applyZoom(action)).catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
