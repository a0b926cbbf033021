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
