import { isNudgeKey, nudge } from "./aim";
import { grabRegion, hoveredWindow } from "./capture-view";
import { canMark, chooseTool, copyImage, redo, toolForKey, undo } from "./marking";
import type { Page } from "./page";
import type { Rect } from "./state";

// Keys of the overlay besides Escape, which always closes it. Keys typed into a field are the
// field's own.

function isTextField(element: Element | null): boolean {
  if (!element) return false;
  if ((element as HTMLElement).isContentEditable === true) return true;
  const tag = element.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  return tag === "INPUT" && !["button", "checkbox", "radio"].includes((element as HTMLInputElement).type);
}

// The letter a key stands for in shortcuts. A Latin layout's own letter where it gives one (so
// Ctrl+Z is the key labelled Z on AZERTY too); on any other layout (Cyrillic, Greek, ...) the
// letter of the physical key, as the desktop's own shortcuts do.
export function shortcutLetter(event: KeyboardEvent): string {
  if (/^[a-z]$/i.test(event.key)) return event.key.toLowerCase();
  const physical = /^Key([A-Z])$/.exec(event.code ?? "");
  return physical ? physical[1].toLowerCase() : "";
}

const same = (a: Rect, b: Rect) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

export function handleCaptureKey(page: Page, event: KeyboardEvent): void {
  if (event.key === "Escape" || event.altKey || isTextField(page.doc.activeElement)) return;
  const { state } = page;
  const capture = state.captureState;
  const command = event.ctrlKey || event.metaKey;
  const letter = shortcutLetter(event);
  // The engine's own Ctrl+C, with nothing of ours to copy, would put its empty selection on the
  // clipboard in place of what the user had there.
  if (command && letter === "c" && capture.mode !== "preview") {
    event.preventDefault();
    return;
  }
  if (capture.mode === "selecting") {
    if (event.key !== "Enter" || command || state.dragging || capture.target) return;
    const frame = hoveredWindow(page);
    if (!frame) return;
    event.preventDefault();
    void grabRegion(page, frame);
    return;
  }
  if (capture.mode !== "preview") return;
  if (command && letter === "c") {
    event.preventDefault();
    void copyImage(page);
    return;
  }
  if (!canMark(page)) return;
  if (command && (letter === "z" || letter === "y")) {
    event.preventDefault();
    if (letter === "y" || event.shiftKey) redo(page);
    else undo(page);
    return;
  }
  const region = capture.region!;
  const picture = state.captureScreen?.picture;
  if (isNudgeKey(event.key) && picture) {
    event.preventDefault();
    if (capture.target || state.dragging) return;
    const moved = nudge(capture.nudged ?? region, event.key, event.shiftKey ? 10 : 1, command, picture);
    capture.nudged = same(moved, region) ? null : moved;
    capture.status = capture.nudged ? page.texts.text("nudgeHint") : "";
    capture.error = null;
    page.render();
    return;
  }
  if (event.key === "Enter" && !command) {
    if (!capture.nudged || capture.target) return;
    event.preventDefault();
    void grabRegion(page, capture.nudged);
    return;
  }
  const tool = command || event.shiftKey ? null : toolForKey(letter);
  if (tool) {
    event.preventDefault();
    chooseTool(page, tool);
  }
}
