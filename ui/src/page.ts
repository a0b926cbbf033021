import type { Bridge } from "./bridge";
import type { PageState } from "./state";

// Everything a view or an action needs: the door to the core, where to draw, and the shared state.
export interface Page {
  readonly bridge: Bridge;
  readonly doc: Document;
  readonly win: Window;
  readonly root: HTMLElement;
  readonly isMac: boolean;
  readonly isCaptureWindow: boolean;
  readonly state: PageState;
  render(): void;
}

// The core rejects with one message string; show it as it came.
export function failureText(reason: unknown): string {
  return String(reason);
}

// Hides the overlay. Its picture is taken off first and the page is given a
// frame to draw that: a hidden view keeps its last frame, and the next session
// would otherwise open on the previous picture.
export async function closeOverlay(page: Page): Promise<void> {
  const backdrop = page.root.querySelector<HTMLElement>(".capture-backdrop");
  if (backdrop) {
    backdrop.style.visibility = "hidden";
    await afterNextFrame(page.win);
    await afterNextFrame(page.win);
  }
  await page.bridge.invoke("close_capture_overlay");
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
