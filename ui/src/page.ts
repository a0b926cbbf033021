import type { Bridge } from "./bridge";
import { releaseImages } from "./dom";
import type { MessageKey, Texts } from "./messages";
import { readableMessage } from "./readable";
import { idleCaptureState, type PageState, type PlatformName } from "./state";

// Everything a view or an action needs: the door to the core, where to draw, and the shared state.
export interface Page {
  readonly bridge: Bridge;
  readonly doc: Document;
  readonly win: Window;
  readonly root: HTMLElement;
  readonly isMac: boolean;
  readonly platform: PlatformName;
  readonly texts: Texts;
  readonly isCaptureWindow: boolean;
  readonly state: PageState;
  render(): void;
}

// What failed, in the page's own language, around the core's message.
export type FailureContext =
  | "failGeneric"
  | "failSave"
  | "failToken"
  | "failHistory"
  | "failDelete"
  | "failCopy"
  | "failCapture"
  | "failUpload"
  | "failSaveLocal"
  | "failGrab"
  | "failMarks"
  | "settingsFileProblem";

// The core rejects with one message string, in English; it is shown as it came (unless it is a
// whole HTML page), inside the page's own words for what failed.
export function failureText(page: Page, reason: unknown, context: FailureContext & MessageKey = "failGeneric"): string {
  return page.texts.text(context, { message: readableMessage(String(reason), page.win) });
}

// Ends the capture session: whatever is still in flight for it must not touch the next one.
export function endSession(page: Page): void {
  const { state } = page;
  state.session += 1;
  state.dragging = false;
  state.uploadsRunning = 0;
  state.uploadFormat = null;
  state.uploadProgress = null;
  state.uploadCancelRequested = false;
}

// Hides the overlay. Its picture is taken off first and the page is given a
// frame to draw that: a hidden view keeps its last frame, and the next session
// would otherwise open on the previous picture.
export async function closeOverlay(page: Page): Promise<void> {
  endSession(page);
  const backdrop = page.root.querySelector<HTMLElement>(".capture-backdrop");
  if (backdrop) {
    backdrop.style.visibility = "hidden";
    await afterNextFrame(page.win);
    await afterNextFrame(page.win);
  }
  await page.bridge.invoke("close_capture_overlay");
  dropPictures(page);
}

// A closed overlay holds on to nothing of its session's pictures, so that the web process can give
// their memory back; the next session brings its own.
export function dropPictures(page: Page): void {
  page.state.captureState = idleCaptureState();
  page.state.captureScreen = null;
  page.state.hover = null;
  releaseImages(page.root);
}

function afterNextFrame(win: Window): Promise<void> {
  return new Promise((resolve) => {
    if (typeof win.requestAnimationFrame === "function") {
      win.requestAnimationFrame(() => win.setTimeout(resolve, 0));
    } else {
      win.setTimeout(resolve, 0);
    }
  });
}
