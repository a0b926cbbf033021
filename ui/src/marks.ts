import { rectBetween } from "./selection";
import type { Mark, MarkingState, MarkTool, Point, Rect } from "./state";

export interface ToolInfo {
  tool: MarkTool;
  key: string;
}

// One key per tool, in toolbar order.
export const TOOLS: readonly ToolInfo[] = [
  { tool: "pixelate", key: "P" },
  { tool: "box", key: "B" },
  { tool: "rect", key: "R" },
  { tool: "arrow", key: "A" },
  { tool: "text", key: "T" },
  { tool: "highlight", key: "H" },
];

export const COLORS = ["#e53935", "#fdd835", "#43a047", "#1e88e5", "#000000", "#ffffff"] as const;

export const MAX_MARKS = 500;
export const MAX_TEXT_LENGTH = 500;

export function emptyMarking(): MarkingState {
  return { tool: null, marks: [], undone: [], sequence: 0, applying: false, marked: null, text: null };
}

// Sizes grow with the screen's scale so that a mark looks the same on every monitor; the
// pixelate block never drops below what makes text unreadable.
export function pixelateBlock(ratio: number): number {
  return Math.max(8, Math.round(10 * ratio));
}

export function lineWidthFor(ratio: number): number {
  return Math.max(2, Math.round(3 * ratio));
}

export function fontSizeFor(ratio: number): number {
  return Math.max(12, Math.round(20 * ratio));
}

// The mark a drag from start to end makes, both in picture pixels; null where the drag is too
// short to mean anything.
export function markBetween(
  tool: Exclude<MarkTool, "text">,
  start: Point,
  end: Point,
  color: string,
  ratio: number,
  picture: { width: number; height: number },
): Mark | null {
  if (tool === "arrow") {
    if (Math.hypot(end.x - start.x, end.y - start.y) < 4) return null;
    return { tool, x1: start.x, y1: start.y, x2: end.x, y2: end.y, color, lineWidth: lineWidthFor(ratio) };
  }
  const { x, y, width, height } = rectBetween(start, end, picture);
  if (width < 2 || height < 2) return null;
  if (tool === "pixelate") return { tool, x, y, width, height, block: pixelateBlock(ratio) };
  if (tool === "rect") return { tool, x, y, width, height, color, lineWidth: lineWidthFor(ratio) };
  return { tool, x, y, width, height, color };
}

// The core takes coordinates relative to the capture's top-left pixel.
export function relativeTo(mark: Mark, origin: Point): Mark {
  if (mark.tool === "arrow") {
    return { ...mark, x1: mark.x1 - origin.x, y1: mark.y1 - origin.y, x2: mark.x2 - origin.x, y2: mark.y2 - origin.y };
  }
  return { ...mark, x: mark.x - origin.x, y: mark.y - origin.y };
}

// The outline shown while a mark is dragged: its rectangle, or for an arrow its two ends.
export function markBounds(mark: Mark): Rect {
  if (mark.tool === "arrow") {
    return {
      x: Math.min(mark.x1, mark.x2),
      y: Math.min(mark.y1, mark.y2),
      width: Math.abs(mark.x2 - mark.x1) + 1,
      height: Math.abs(mark.y2 - mark.y1) + 1,
    };
  }
  if (mark.tool === "text") return { x: mark.x, y: mark.y, width: 1, height: mark.fontSize };
  return { x: mark.x, y: mark.y, width: mark.width, height: mark.height };
}

// History edits; each returns whether the list changed.
export function addMark(marking: MarkingState, mark: Mark): boolean {
  if (marking.marks.length >= MAX_MARKS) return false;
  marking.marks = [...marking.marks, mark];
  marking.undone = [];
  return true;
}

export function undoMark(marking: MarkingState): boolean {
  const last = marking.marks[marking.marks.length - 1];
  if (!last) return false;
  marking.marks = marking.marks.slice(0, -1);
  marking.undone = [...marking.undone, last];
  return true;
}

export function redoMark(marking: MarkingState): boolean {
  const next = marking.undone[marking.undone.length - 1];
  if (!next) return false;
  marking.undone = marking.undone.slice(0, -1);
  marking.marks = [...marking.marks, next];
  return true;
}
