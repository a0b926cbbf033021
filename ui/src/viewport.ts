import type { Page } from "./page";
import { pixelScaleOf, sampleOf, type PixelScale } from "./selection";
import type { CaptureScreen, MonitorInfo, Point, PointerSample, Rect } from "./state";

// Where the desktop has no one window over all monitors (Wayland), the overlay is one window per
// monitor, each with this page, told which part of the desktop picture it shows: its viewport.
// Each page still lays out the whole desktop, shifted so that its part lands in its window, and
// reads the pointer in desktop coordinates; what falls on another monitor shows there, drawn by
// that monitor's page. Without a viewport the window shows the whole picture.

export function viewportOf(screen: CaptureScreen | null): Rect | null {
  if (!screen) return null;
  return screen.viewport ?? { x: 0, y: 0, width: screen.picture.width, height: screen.picture.height };
}

// The window's viewport in physical pixels, whatever size the picture is.
export function captureScale(page: Page): PixelScale {
  return pixelScaleOf(page.win, viewportOf(page.state.captureScreen));
}

// Where the window's corner lies in the page's desktop-wide CSS pixels.
export function cssOffset(page: Page): Point {
  const area = page.state.captureScreen?.viewport;
  if (!area) return { x: 0, y: 0 };
  const scale = captureScale(page);
  return { x: area.x / scale.x, y: area.y / scale.y };
}

// The pointer of a mouse event in desktop-wide CSS pixels.
export function desktopClient(page: Page, event: MouseEvent): Point {
  const offset = cssOffset(page);
  return { x: event.clientX + offset.x, y: event.clientY + offset.y };
}

// A pointer sample in desktop-wide coordinates: the screen position moves by the viewport's
// corner in the window system's own pixels, so that it still names the same physical pixel.
export function desktopSample(page: Page, event: MouseEvent): PointerSample {
  const sample = sampleOf(page.win, event);
  const area = page.state.captureScreen?.viewport;
  if (!area) return sample;
  const offset = cssOffset(page);
  const span = Math.max(1, Math.round(captureScale(page).logical));
  return {
    clientX: sample.clientX + offset.x,
    clientY: sample.clientY + offset.y,
    screenX: sample.screenX === null ? null : sample.screenX + area.x / span,
    screenY: sample.screenY === null ? null : sample.screenY + area.y / span,
  };
}

const css = (value: number) => `${Number(value.toFixed(3))}px`;

// The capture view's root spans the whole desktop; a window showing part of it sees that part.
export function rootStyle(page: Page): string {
  const screen = page.state.captureScreen;
  if (!screen?.viewport) return "";
  const scale = captureScale(page);
  const offset = cssOffset(page);
  return (
    `position:fixed;min-height:0;left:${css(-offset.x)};top:${css(-offset.y)};` +
    `width:${css(screen.picture.width / scale.x)};height:${css(screen.picture.height / scale.y)}`
  );
}

// A picture of only the viewport's pixels lies where the viewport is.
export function backdropStyle(page: Page): string {
  const pixels = page.state.captureState.backgroundPixels;
  if (!pixels || (pixels.x === undefined && pixels.y === undefined)) return "";
  const scale = captureScale(page);
  return (
    `left:${css((pixels.x ?? 0) / scale.x)};top:${css((pixels.y ?? 0) / scale.y)};` +
    `width:${css(pixels.width / scale.x)};height:${css(pixels.height / scale.y)}`
  );
}

function overlaps(monitor: MonitorInfo, area: Rect): boolean {
  return (
    monitor.x < area.x + area.width &&
    area.x < monitor.x + monitor.width &&
    monitor.y < area.y + area.height &&
    area.y < monitor.y + monitor.height
  );
}

// The monitors this window shows: all of them, or the one of its viewport.
export function shownMonitors(screen: CaptureScreen | null): MonitorInfo[] {
  if (!screen) return [];
  const area = screen.viewport;
  return area ? screen.monitors.filter((monitor) => overlaps(monitor, area)) : screen.monitors;
}
