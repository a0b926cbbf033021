import { setStyle, styleOf } from "./dom";
import { escapeHtml } from "./escape";
import {
  addMark,
  COLORS,
  emptyMarking,
  fontSizeFor,
  markBetween,
  markBounds,
  MAX_TEXT_LENGTH,
  redoMark,
  relativeTo,
  TOOLS,
  undoMark,
} from "./marks";
import type { MessageKey } from "./messages";
import { failureText, type Page } from "./page";
import {
  devicePixelRatioOf,
  picturePixel,
  selectionStyle,
  toCssPixels,
  type PixelScale,
} from "./selection";
import type { CapturePreview, CaptureState, Mark, MarkingState, MarkTool, PointerSample } from "./state";
import { captureScale, desktopClient, desktopSample } from "./viewport";

// Marks drawn on the grabbed selection in the overlay. The page keeps the list and the core burns
// it into the capture: every change sends the whole list, so undo is exact and the picture that
// leaves the machine is the one shown.

export const MARKED_SLOT = "marked";

const TOOL_LABELS: Record<MarkTool, MessageKey> = {
  pixelate: "toolPixelate",
  box: "toolBox",
  rect: "toolRect",
  arrow: "toolArrow",
  text: "toolText",
  highlight: "toolHighlight",
};

const COLOR_LABELS: Record<(typeof COLORS)[number], MessageKey> = {
  "#e53935": "colorRed",
  "#fdd835": "colorYellow",
  "#43a047": "colorGreen",
  "#1e88e5": "colorBlue",
  "#000000": "colorBlack",
  "#ffffff": "colorWhite",
};

export function markingOf(capture: CaptureState): MarkingState {
  capture.marking ??= emptyMarking();
  return capture.marking;
}

// Upload, save and copy wait while the capture is about to change: a moved selection not yet
// grabbed, a grab, or marks not yet burned in.
export function pictureBusy(page: Page): boolean {
  const capture = page.state.captureState;
  return Boolean(capture.nudged || capture.target || capture.marking?.applying);
}

// Marks only go where the overlay holds the grabbed selection.
export function canMark(page: Page): boolean {
  const capture = page.state.captureState;
  return page.isCaptureWindow && capture.mode === "preview" && Boolean(capture.region);
}

export async function applyMarks(page: Page): Promise<void> {
  const { state } = page;
  const capture = state.captureState;
  const region = capture.region;
  if (!region) return;
  const marking = markingOf(capture);
  const session = state.session;
  marking.sequence += 1;
  const sequence = marking.sequence;
  marking.applying = true;
  const marks = marking.marks.map((mark) => relativeTo(mark, region));
  page.render();
  let preview: CapturePreview | null = null;
  let failure: string | null = null;
  try {
    preview = await page.bridge.invoke<CapturePreview>("apply_capture_marks", { marks });
  } catch (reason) {
    failure = failureText(page, reason, "failMarks");
  }
  // A later change, a new grab or another session has made this answer old.
  if (state.session !== session || state.captureState !== capture || marking.sequence !== sequence) return;
  marking.applying = false;
  if (preview) {
    capture.preview = preview;
    marking.marked = marks.length > 0 ? preview : null;
    capture.error = null;
    capture.status = "";
  } else {
    capture.error = failure;
    capture.status = "";
  }
  page.render();
}

function change(page: Page, edit: (marking: MarkingState) => boolean): void {
  if (!canMark(page) || page.state.captureState.target) return;
  if (edit(markingOf(page.state.captureState))) void applyMarks(page);
}

export function undo(page: Page): void {
  change(page, undoMark);
}

export function redo(page: Page): void {
  change(page, redoMark);
}

export function chooseTool(page: Page, tool: MarkTool): void {
  if (!canMark(page)) return;
  commitText(page);
  const marking = markingOf(page.state.captureState);
  marking.tool = marking.tool === tool ? null : tool;
  page.render();
}

export function toolForKey(key: string): MarkTool | null {
  return TOOLS.find((info) => info.key.toLowerCase() === key.toLowerCase())?.tool ?? null;
}

function chooseColor(page: Page, color: string): void {
  page.state.markColor = color;
  page.render();
}

export async function copyImage(page: Page): Promise<void> {
  if (pictureBusy(page)) return;
  const { state } = page;
  const session = state.session;
  let failure: string | null = null;
  try {
    await page.bridge.invoke("copy_capture_image");
  } catch (reason) {
    failure = failureText(page, reason, "failCopy");
  }
  if (state.session !== session) return;
  state.captureState.status = failure === null ? page.texts.text("imageCopied") : "";
  state.captureState.error = failure;
  page.render();
}

function scaleOf(page: Page): PixelScale {
  return captureScale(page);
}

const px = (value: number) => `${Number(value.toFixed(3))}px`;

// Over the selection: the marked picture, one of its pixels on each screen pixel; the text being
// typed; and the outline of a mark being dragged.
export function markingLayerMarkup(page: Page, scale: PixelScale): string {
  const capture = page.state.captureState;
  const marking = capture.marking;
  const region = capture.region;
  if (!marking || !region) return "";
  let markup = "";
  if (marking.marked) {
    const box = toCssPixels({ ...region, width: marking.marked.width, height: marking.marked.height }, scale);
    markup += `<img class="marked-image" data-slot="${MARKED_SLOT}" alt=""${styleOf(selectionStyle(box))}>`;
  }
  if (marking.text) {
    const { at } = marking.text;
    const size = fontSizeFor(scale.logical) / scale.y;
    markup +=
      `<input type="text" class="mark-text" maxlength="${MAX_TEXT_LENGTH}"` +
      ` placeholder="${escapeHtml(page.texts.text("markTextPlaceholder"))}"` +
      styleOf(`left:${px(at.x / scale.x)};top:${px(at.y / scale.y)};font-size:${px(size)};color:${page.state.markColor}`) +
      `>`;
  }
  return markup;
}

export function markToolbarMarkup(page: Page): string {
  if (!canMark(page)) return "";
  const { text } = page.texts;
  const marking = markingOf(page.state.captureState);
  const tools = TOOLS.map(({ tool, key }) => {
    const label = text(TOOL_LABELS[tool]);
    const active = marking.tool === tool;
    return (
      `<button type="button" class="mark-tool${active ? " active" : ""}" data-tool="${tool}" aria-pressed="${active}"` +
      ` title="${escapeHtml(text("toolKeyHint", { tool: label, key }))}">${escapeHtml(label)}<kbd>${key}</kbd></button>`
    );
  }).join("");
  // Each swatch takes its colour from the style sheet, by its data-color. A style attribute in the
  // markup, even a plain background, leaves memory in WebKit each time the panel is rendered that
  // no collection returns (about 3 KB a swatch a render, measured); a program that runs for weeks
  // renders the panel many times for every capture.
  const colors = COLORS.map((color) => {
    const active = page.state.markColor === color;
    return (
      `<button type="button" class="mark-color${active ? " active" : ""}" data-color="${color}" aria-pressed="${active}"` +
      ` title="${escapeHtml(text(COLOR_LABELS[color]))}" aria-label="${escapeHtml(text(COLOR_LABELS[color]))}"></button>`
    );
  }).join("");
  const history = (id: string, label: MessageKey, hint: MessageKey, enabled: boolean) =>
    `<button type="button" id="${id}" class="mark-history" title="${escapeHtml(text(hint))}"${enabled ? "" : " disabled"}>` +
    `${escapeHtml(text(label))}</button>`;
  return (
    `<div class="mark-toolbar" role="toolbar" aria-label="${escapeHtml(text("markToolbar"))}">` +
    `<div class="mark-tools">${tools}</div>` +
    `<div class="mark-colors">${colors}</div>` +
    `<div class="mark-history-group">` +
    history("mark-undo", "undoMark", "undoHint", marking.marks.length > 0) +
    history("mark-redo", "redoMark", "redoHint", marking.undone.length > 0) +
    `</div></div>`
  );
}

export function bindMarkToolbar(page: Page): void {
  const toolbar = page.root.querySelector<HTMLElement>(".mark-toolbar");
  if (!toolbar) return;
  for (const button of Array.from(toolbar.querySelectorAll<HTMLElement>("[data-tool]"))) {
    button.onclick = () => chooseTool(page, button.dataset.tool as MarkTool);
  }
  for (const button of Array.from(toolbar.querySelectorAll<HTMLElement>("[data-color]"))) {
    button.onclick = () => chooseColor(page, button.dataset.color ?? page.state.markColor);
  }
  const undoButton = page.doc.getElementById("mark-undo");
  if (undoButton) undoButton.onclick = () => undo(page);
  const redoButton = page.doc.getElementById("mark-redo");
  if (redoButton) redoButton.onclick = () => redo(page);
}

function pixelOf(page: Page, sample: PointerSample) {
  return picturePixel(sample, scaleOf(page), page.state.captureScreen?.picture ?? null);
}

// Drawing happens on the selection's box, which takes the pointer in preview mode.
export function attachMarkingHandlers(page: Page): void {
  const box = page.root.querySelector<HTMLElement>(".selection-box");
  if (box) box.onmousedown = (event) => beginMark(page, event);
  page.win.onmousemove = (event) => moveMark(page, event);
  page.win.onmouseup = (event) => endMark(page, event);
}

function beginMark(page: Page, event: MouseEvent): void {
  const { state } = page;
  const capture = state.captureState;
  const marking = markingOf(capture);
  if (!canMark(page) || event.button > 0 || capture.nudged || capture.target) return;
  commitText(page);
  const tool = marking.tool;
  if (!tool) return;
  event.preventDefault();
  const sample = desktopSample(page, event);
  if (tool === "text") {
    marking.text = { at: pixelOf(page, sample), value: "" };
    page.render();
    return;
  }
  state.dragging = true;
  state.dragStart = sample;
  state.dragEnd = sample;
  showDraft(page);
}

function moveMark(page: Page, event: MouseEvent): void {
  const { state } = page;
  if (state.captureState.mode !== "preview") return;
  if (!state.dragging) {
    // Where a retake puts the magnifier before the pointer moves again.
    const sample = desktopSample(page, event);
    if (Number.isFinite(event.clientX) && Number.isFinite(event.clientY)) {
      state.hover = { client: desktopClient(page, event), pixel: pixelOf(page, sample) };
    }
    return;
  }
  state.dragEnd = desktopSample(page, event);
  showDraft(page);
}

function endMark(page: Page, event: MouseEvent): void {
  const { state } = page;
  if (!state.dragging || state.captureState.mode !== "preview") return;
  state.dragging = false;
  if (Number.isFinite(event.clientX) && Number.isFinite(event.clientY)) state.dragEnd = desktopSample(page, event);
  page.root.querySelector(".mark-draft")?.remove();
  const mark = draftMark(page);
  if (mark && addMark(markingOf(state.captureState), mark)) void applyMarks(page);
}

function draftMark(page: Page): Mark | null {
  const { state } = page;
  const tool = state.captureState.marking?.tool;
  const picture = state.captureScreen?.picture;
  if (!tool || tool === "text" || !picture || !state.dragStart || !state.dragEnd) return null;
  const start = pixelOf(page, state.dragStart);
  const end = pixelOf(page, state.dragEnd);
  return markBetween(tool, start, end, state.markColor, devicePixelRatioOf(page.win), picture);
}

// The live outline of the mark being dragged: a rectangle, or a line for an arrow.
function showDraft(page: Page): void {
  const surface = page.root.querySelector(".capture-root");
  const mark = draftMark(page);
  let draft = surface?.querySelector<HTMLElement>(".mark-draft") ?? null;
  if (!surface || !mark) {
    draft?.remove();
    return;
  }
  if (!draft) {
    draft = page.doc.createElement("div");
    surface.appendChild(draft);
  }
  const scale = scaleOf(page);
  // The colour goes in as the element's own colour, which the style sheet reads as currentColor,
  // and through the style object (see setStyle): it changes on every move.
  const color = `color:${page.state.markColor}`;
  if (mark.tool === "arrow") {
    const x1 = (mark.x1 + 0.5) / scale.x;
    const y1 = (mark.y1 + 0.5) / scale.y;
    const length = Math.hypot((mark.x2 + 0.5) / scale.x - x1, (mark.y2 + 0.5) / scale.y - y1);
    const angle = Math.atan2((mark.y2 + 0.5) / scale.y - y1, (mark.x2 + 0.5) / scale.x - x1);
    draft.className = "mark-draft arrow";
    setStyle(draft, `left:${px(x1)};top:${px(y1)};width:${px(length)};transform:rotate(${angle}rad);${color}`);
    return;
  }
  draft.className = `mark-draft ${mark.tool}`;
  setStyle(draft, `${selectionStyle(toCssPixels(markBounds(mark), scale))};${color}`);
}

// Enter keeps the text as a mark; an empty field leaves nothing.
export function commitText(page: Page): void {
  const capture = page.state.captureState;
  const marking = capture.marking;
  const draft = marking?.text;
  if (!marking || !draft) return;
  marking.text = null;
  const text = draft.value.slice(0, MAX_TEXT_LENGTH);
  if (text.trim() === "" || !capture.region) {
    page.render();
    return;
  }
  const mark: Mark = {
    tool: "text",
    x: draft.at.x,
    y: draft.at.y,
    text,
    color: page.state.markColor,
    fontSize: fontSizeFor(devicePixelRatioOf(page.win)),
  };
  if (addMark(marking, mark)) void applyMarks(page);
  else page.render();
}

// The text field lives across renders: its value is kept in the state and focus is given back.
export function bindTextDraft(page: Page): void {
  const input = page.root.querySelector<HTMLInputElement>("input.mark-text");
  const draft = page.state.captureState.marking?.text;
  if (!input || !draft) return;
  input.value = draft.value;
  input.oninput = () => {
    draft.value = input.value;
  };
  input.onkeydown = (event) => {
    if (event.key === "Enter") {
      event.preventDefault();
      event.stopPropagation();
      commitText(page);
    } else if (event.key === "Escape") {
      // Escape drops the text, not the overlay.
      event.preventDefault();
      event.stopPropagation();
      const marking = page.state.captureState.marking;
      if (marking) marking.text = null;
      page.render();
    }
  };
  input.focus();
  input.setSelectionRange(input.value.length, input.value.length);
}
