import { endSession, type Page } from "./page";
import type { Rect, SharedSelection } from "./state";

// With one overlay window per monitor, the selection lives in the page of the window where the drag
// began; the pages of the other windows show it too, read-only, until a press on one of them
// starts a new selection there, which ends the old one.

export const SELECTION_EVENT = "capture://selection";

const pageIds = new WeakMap<Page, string>();
const lastSent = new WeakMap<Page, string>();

function idOf(page: Page): string {
  let id = pageIds.get(page);
  if (!id) {
    id = `${Date.now().toString(36)}-${Math.random().toString(36).slice(2)}`;
    pageIds.set(page, id);
  }
  return id;
}

const isRect = (value: unknown): value is Rect =>
  typeof value === "object" &&
  value !== null &&
  ["x", "y", "width", "height"].every((key) => Number.isFinite((value as Record<string, unknown>)[key]));

// Tells the other windows what this one's selection is now. Only pages that show part of the
// desktop do, and only once they have had a selection: the others have nothing to tell.
export function shareSelection(page: Page, rect: Rect | null, settled: boolean): void {
  if (!page.state.captureScreen?.viewport) return;
  const key = rect ? JSON.stringify([rect.x, rect.y, rect.width, rect.height, settled]) : "";
  if (key === (lastSent.get(page) ?? "")) return;
  lastSent.set(page, key);
  const payload: SharedSelection = { from: idOf(page), rect, settled };
  page.bridge.invoke("event|emit", { event: SELECTION_EVENT, payload }).catch(() => {});
}

// Another window's page tells its selection. A selection of its own here gives way to it.
export function receiveSelection(page: Page, shared: unknown): void {
  const { state } = page;
  if (typeof shared !== "object" || shared === null || !state.captureScreen) return;
  const { from, rect, settled } = shared as Record<string, unknown>;
  if (typeof from !== "string" || from === idOf(page)) return;
  const told: SharedSelection | null = isRect(rect)
    ? { from, rect: { x: rect.x, y: rect.y, width: rect.width, height: rect.height }, settled: settled === true }
    : null;
  if (told) {
    const capture = state.captureState;
    if (state.dragging || capture.selection || capture.target || capture.preview) {
      endSession(page);
      state.captureState = {
        mode: "selecting",
        selection: null,
        preview: null,
        backgroundDataUrl: capture.backgroundDataUrl,
        backgroundPixels: capture.backgroundPixels,
        status: "",
        error: null,
      };
      state.captureScreen.selectionMonitor = null;
    }
    lastSent.delete(page);
  } else if (state.sharedSelection?.from !== from) {
    return;  // an older owner letting go, after another has taken over
  }
  state.sharedSelection = told;
  page.render();
}

// The other window's selection, while this window has none of its own to show.
export function mirroredBox(page: Page): (SharedSelection & { rect: Rect }) | null {
  const shared = page.state.sharedSelection;
  return shared?.rect ? { ...shared, rect: shared.rect } : null;
}

// A new session starts with no selection anywhere.
export function forgetSharedSelection(page: Page): void {
  page.state.sharedSelection = null;
  lastSent.delete(page);
}
