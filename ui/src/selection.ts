import type { Rect } from "./state";

// Smaller drags are treated as stray clicks, measured in CSS pixels.
export const MIN_SELECTION_SIZE = 4;

export function selectionBetween(startX: number, startY: number, pointerX: number, pointerY: number): Rect {
  return {
    x: Math.min(startX, pointerX),
    y: Math.min(startY, pointerY),
    width: Math.abs(pointerX - startX),
    height: Math.abs(pointerY - startY),
  };
}

export function isTooSmall(rect: Rect): boolean {
  return rect.width < MIN_SELECTION_SIZE || rect.height < MIN_SELECTION_SIZE;
}

export function selectionStyle(rect: Rect): string {
  return `left:${rect.x}px;top:${rect.y}px;width:${rect.width}px;height:${rect.height}px`;
}

// Math.round is exactly "nearest, halves towards +infinity", also for negative values, and unlike
// Math.floor(v + 0.5) it does not round 0.49999999999999994 up.
export function toPhysicalPixels(rect: Rect, ratio: number): Rect {
  return {
    x: Math.round(rect.x * ratio),
    y: Math.round(rect.y * ratio),
    width: Math.round(rect.width * ratio),
    height: Math.round(rect.height * ratio),
  };
}

export function devicePixelRatioOf(win: Window): number {
  const ratio = win.devicePixelRatio;
  return typeof ratio === "number" && Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}
