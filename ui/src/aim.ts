import type { Point, Rect } from "./state";

// Aiming helpers for the capture view. Rectangles and points are in physical (picture) pixels
// unless a name says CSS.

interface Size {
  width: number;
  height: number;
}

// Windows as the core lists them; entries that are not whole, non-empty rectangles are dropped.
export function validWindows(windows: unknown): Rect[] {
  if (!Array.isArray(windows)) return [];
  return windows
    .filter(
      (w): w is Rect =>
        typeof w === "object" &&
        w !== null &&
        [w.x, w.y, w.width, w.height].every((v) => Number.isInteger(v)) &&
        w.width > 0 &&
        w.height > 0,
    )
    .map(({ x, y, width, height }) => ({ x, y, width, height }));
}

export function clipToPicture(rect: Rect, picture: Size): Rect | null {
  const left = Math.max(rect.x, 0);
  const top = Math.max(rect.y, 0);
  const right = Math.min(rect.x + rect.width, picture.width);
  const bottom = Math.min(rect.y + rect.height, picture.height);
  return right > left && bottom > top ? { x: left, y: top, width: right - left, height: bottom - top } : null;
}

// The topmost window holding the pixel, as much of it as the picture shows.
export function windowAt(windows: readonly Rect[], pixel: Point, picture: Size): Rect | null {
  const hit = windows.find(
    (w) => pixel.x >= w.x && pixel.y >= w.y && pixel.x < w.x + w.width && pixel.y < w.y + w.height,
  );
  return hit ? clipToPicture(hit, picture) : null;
}

export type NudgeKey = "ArrowLeft" | "ArrowRight" | "ArrowUp" | "ArrowDown";

export function isNudgeKey(key: string): key is NudgeKey {
  return key === "ArrowLeft" || key === "ArrowRight" || key === "ArrowUp" || key === "ArrowDown";
}

// Arrows move the rectangle; with `resize` they move its right or bottom edge instead. The result
// stays on the picture and at least one pixel large.
export function nudge(rect: Rect, key: NudgeKey, step: number, resize: boolean, picture: Size): Rect {
  const dx = key === "ArrowLeft" ? -step : key === "ArrowRight" ? step : 0;
  const dy = key === "ArrowUp" ? -step : key === "ArrowDown" ? step : 0;
  const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), Math.max(low, high));
  if (resize) {
    const width = clamp(rect.width + dx, 1, picture.width - rect.x);
    const height = clamp(rect.height + dy, 1, picture.height - rect.y);
    return { ...rect, width, height };
  }
  const width = Math.min(rect.width, picture.width);
  const height = Math.min(rect.height, picture.height);
  return {
    x: clamp(rect.x + dx, 0, picture.width - width),
    y: clamp(rect.y + dy, 0, picture.height - height),
    width,
    height,
  };
}

export function sizeText(rect: { width: number; height: number }): string {
  return `${rect.width} × ${rect.height}`;
}

// The size label sits just above the box's top-left corner, or inside it where the box touches
// the top of the screen.
export const SIZE_LABEL_HEIGHT = 26;

export function sizeLabelPlace(box: Rect): Point {
  const above = box.y - SIZE_LABEL_HEIGHT - 4;
  return { x: box.x, y: above >= 0 ? above : box.y + 4 };
}

// The magnifier shows CELLS x CELLS picture pixels, each MAGNIFIER_ZOOM CSS pixels wide, with a
// line of coordinates under them.
export const MAGNIFIER_CELLS = 15;
export const MAGNIFIER_ZOOM = 8;
export const MAGNIFIER_SIZE = MAGNIFIER_CELLS * MAGNIFIER_ZOOM;
export const MAGNIFIER_CAPTION = 24;
const MAGNIFIER_GAP = 24;

// Below and right of the pointer, flipped to the other side along each axis where the monitor
// (a CSS box) ends first, and kept on it.
export function magnifierPlace(pointer: Point, monitor: Rect): Point {
  const width = MAGNIFIER_SIZE;
  const height = MAGNIFIER_SIZE + MAGNIFIER_CAPTION;
  const along = (at: number, size: number, start: number, length: number) => {
    const after = at + MAGNIFIER_GAP;
    if (after + size <= start + length) return after;
    const before = at - MAGNIFIER_GAP - size;
    return before >= start ? before : Math.max(start, start + length - size);
  };
  return { x: along(pointer.x, width, monitor.x, monitor.width), y: along(pointer.y, height, monitor.y, monitor.height) };
}

// Which part of the picture the magnifier copies and where it lands, in picture pixels and in
// cells: the pixel under the pointer goes to the middle cell; cells past the picture's edge stay
// empty.
export interface MagnifierSource {
  sx: number;
  sy: number;
  width: number;
  height: number;
  cellX: number;
  cellY: number;
}

export function magnifierSource(pixel: Point, picture: Size): MagnifierSource | null {
  const half = Math.floor(MAGNIFIER_CELLS / 2);
  const left = pixel.x - half;
  const top = pixel.y - half;
  const sx = Math.max(left, 0);
  const sy = Math.max(top, 0);
  const width = Math.min(left + MAGNIFIER_CELLS, picture.width) - sx;
  const height = Math.min(top + MAGNIFIER_CELLS, picture.height) - sy;
  if (width <= 0 || height <= 0) return null;
  return { sx, sy, width, height, cellX: sx - left, cellY: sy - top };
}
