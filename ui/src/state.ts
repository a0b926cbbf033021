import type { PixelSource } from "./dom";
// The page-wide state, shared by both windows. One object lives as long as the page; views read it
// on every render and actions change it before rendering again.

export type CaptureMode = "idle" | "selecting" | "preview";

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface CapturePreview {
  dataUrl: string;
  width: number;
  height: number;
}

// Physical pixels, relative to the picture's top-left corner.
export interface MonitorInfo {
  x: number;
  y: number;
  width: number;
  height: number;
  primary: boolean;
  // Where the monitor has fewer pixels of its own than it spans on the picture (Wayland, a lower
  // or fractional scale): how many.
  ownWidth?: number;
  ownHeight?: number;
}

export interface Point {
  x: number;
  y: number;
}

export interface CaptureBackground {
  background: CapturePreview & { pixelsUrl?: string };
  // The part of the picture this window shows, when it shows only part (one window per monitor),
  // in physical pixels, with the address of that part's own pixels.
  viewport?: (Rect & { pixelsUrl?: string }) | null;
  monitors?: MonitorInfo[] | null;
  pointer?: Point | null;
  windows?: unknown;
}

export interface UploadProgress {
  sent: number;
  total: number;
}

export interface DesktopSettings {
  apiBaseUrl: string;
  publicBaseUrl: string;
  shortcut: string;
  defaultCopyFormat: string;
}

export interface ImageItem {
  key: string;
  url: string;
  width?: number | null;
  height?: number | null;
  contentType?: string | null;
  size: number;
  uploadedAt: string;
}

export interface ImageListResponse {
  items: ImageItem[];
  cursor?: string | null;
}

export interface UploadResponse {
  key: string;
  url: string;
  markdown: string;
  width: number;
  height: number;
  contentType: string;
}

export type MarkTool = "pixelate" | "box" | "rect" | "arrow" | "text" | "highlight";

// Marks as the core draws them, but kept in picture coordinates: moving the selection leaves a
// redaction over what it covers on the screen.
export type Mark =
  | { tool: "pixelate"; x: number; y: number; width: number; height: number; block: number }
  | { tool: "box" | "highlight"; x: number; y: number; width: number; height: number; color: string }
  | { tool: "rect"; x: number; y: number; width: number; height: number; color: string; lineWidth: number }
  | { tool: "arrow"; x1: number; y1: number; x2: number; y2: number; color: string; lineWidth: number }
  | { tool: "text"; x: number; y: number; text: string; color: string; fontSize: number };

// A text mark being typed, at its top-left corner in picture pixels.
export interface TextDraft {
  at: Point;
  value: string;
}

export interface MarkingState {
  tool: MarkTool | null;
  marks: Mark[];
  // Undone marks, the next one to redo last.
  undone: Mark[];
  // Numbers each apply call; only the answer to the latest one counts.
  sequence: number;
  applying: boolean;
  // The picture with the marks burned in, as the core last rendered it.
  marked: CapturePreview | null;
  text: TextDraft | null;
}

export interface CaptureState {
  mode: CaptureMode;
  selection: Rect | null;
  preview: CapturePreview | null;
  backgroundDataUrl: string | null;
  // The picture as raw pixels the window system serves, when it can: drawn instead of backgroundDataUrl.
  backgroundPixels?: PixelSource | null;
  status: string;
  error: string | null;
  // The physical rectangle the current capture holds, when the overlay grabbed it.
  region?: Rect | null;
  // Where arrow keys have moved the selection since; grabbed again on Enter.
  nudged?: Rect | null;
  // The rectangle a grab now running reads.
  target?: Rect | null;
  marking?: MarkingState;
  // Where the overlay's preview panel was put for this selection; it stays there while the panel's
  // content changes, so that no button moves under the pointer.
  panelPlace?: { key: string; style: string; clear: boolean } | null;
  // Folded away to see and mark what the panel would cover.
  panelFolded?: boolean;
}

// Form values typed but not yet saved; the token is kept apart as it is never read back.
export interface SettingsDraft extends DesktopSettings {
  token: string;
}

// What the overlay knows of the session's picture and screens, in physical pixels.
export interface CaptureScreen {
  picture: { width: number; height: number };
  monitors: MonitorInfo[];
  pointer: Point | null;
  // The monitor that holds most of the last selection, once there is one.
  selectionMonitor: MonitorInfo | null;
  // Top-level windows at the moment of the capture, topmost first, frames included.
  windows: Rect[];
  // The part of the picture this window shows, when not the whole.
  viewport?: Rect;
}

// A selection as one overlay window shows it, for the windows of the other monitors to show too.
export interface SharedSelection {
  from: string;
  rect: Rect | null;
  // Grabbed already: the preview's frame rather than a drag's.
  settled: boolean;
}

// Where a drag started or stands: client coordinates (CSS pixels) and, where the window system
// reports them, screen coordinates relative to the window (logical pixels).
export interface PointerSample {
  clientX: number;
  clientY: number;
  screenX: number | null;
  screenY: number | null;
}

export interface PageState {
  pageSettings: DesktopSettings;
  settingsDraft: SettingsDraft | null;
  // Set while the main window is hidden for a capture started from it: that is no reopening.
  hiddenForCapture: boolean;
  // Why the saved shortcut does not start a capture right now (taken, or not typeable), or null.
  shortcutProblem: string | null;
  // The desktop lets no program bind global shortcuts: the user binds our capture command there.
  shortcutByDesktop: boolean;
  recentItems: ImageItem[];
  // Where the host's list goes on, or null when the list holds all of it.
  historyCursor: string | null;
  // The key whose delete button waits for a second click.
  deleteArmed: string | null;
  // Why the settings file was refused at start-up; nothing goes to a host until a save.
  settingsProblem: string | null;
  tokenConfigured: boolean;
  statusMessage: string;
  // What the desktop is asking the user outside our windows before a capture, and how it ended.
  desktopNotice: { text: string; error: boolean } | null;
  errorMessage: string;
  dragging: boolean;
  dragStartX: number;
  dragStartY: number;
  dragStart: PointerSample | null;
  dragEnd: PointerSample | null;
  // The pointer while selecting: where it is on the page and the picture pixel under it.
  hover: { client: Point; pixel: Point } | null;
  markColor: string;
  captureState: CaptureState;
  // Bumped whenever a capture session ends or a new one begins; a reply that finds another
  // session than the one that asked belongs to the past and changes nothing.
  session: number;
  captureScreen: CaptureScreen | null;
  // Another overlay window's selection, shown here while this window has none of its own.
  sharedSelection: SharedSelection | null;
  uploadsRunning: number;
  // The copy format the running upload is to end with; a click on another upload button changes it.
  uploadFormat: string | null;
  uploadProgress: UploadProgress | null;
  uploadCancelRequested: boolean;
  historyRequests: number;
  historyCancelRequested: boolean;
}

// Reserved .example names: a default can never send a user's token or pictures to a stranger.
export const DEFAULT_API_BASE_URL = "https://api.vorel.example";
export const DEFAULT_PUBLIC_BASE_URL = "https://img.vorel.example";

export function idleCaptureState(): CaptureState {
  return { mode: "idle", selection: null, preview: null, backgroundDataUrl: null, status: "", error: null };
}

export function initialPageState(isMac: boolean): PageState {
  return {
    pageSettings: {
      apiBaseUrl: DEFAULT_API_BASE_URL,
      publicBaseUrl: DEFAULT_PUBLIC_BASE_URL,
      shortcut: isMac ? "Cmd+Shift+1" : "Ctrl+Shift+4",
      defaultCopyFormat: "url",
    },
    settingsDraft: null,
    hiddenForCapture: false,
    shortcutProblem: null,
    shortcutByDesktop: false,
    recentItems: [],
    historyCursor: null,
    deleteArmed: null,
    settingsProblem: null,
    tokenConfigured: false,
    statusMessage: "",
    desktopNotice: null,
    errorMessage: "",
    dragging: false,
    dragStartX: 0,
    dragStartY: 0,
    dragStart: null,
    dragEnd: null,
    hover: null,
    markColor: "#e53935",
    captureState: idleCaptureState(),
    session: 0,
    captureScreen: null,
    sharedSelection: null,
    uploadsRunning: 0,
    uploadFormat: null,
    uploadProgress: null,
    uploadCancelRequested: false,
    historyRequests: 0,
    historyCancelRequested: false,
  };
}

export interface PlatformHints {
  userAgent: string;
  platform?: string;
  userAgentData?: { platform?: string };
}

// Only picks texts and the default shortcut, so a rough guess from the user agent is enough.
export function detectMac(nav: PlatformHints): boolean {
  if (/Mac|iPhone|iPad/i.test(nav.userAgent)) return true;
  const platform = nav.userAgentData?.platform ?? nav.platform ?? "";
  return platform.includes("Mac");
}

export type PlatformName = "Linux" | "Windows" | "macOS";

// The system named in texts. The program is built for Linux and Windows desktops, so whatever
// is neither Windows nor a Mac is taken for Linux (BSDs and other X11 systems included).
export function detectPlatform(nav: PlatformHints): PlatformName {
  if (detectMac(nav)) return "macOS";
  const platform = nav.userAgentData?.platform ?? nav.platform ?? "";
  if (/Windows|Win32|Win64|WOW64/i.test(nav.userAgent) || /^Win/i.test(platform)) return "Windows";
  return "Linux";
}

// The image host the user set up, as the texts name it: the public address's host, or the API's
// where only that one was changed from the default.
export function configuredHostName(settings: DesktopSettings): string {
  if (settings.publicBaseUrl.trim() === DEFAULT_PUBLIC_BASE_URL && settings.apiBaseUrl.trim() !== DEFAULT_API_BASE_URL) {
    return hostOf(settings.apiBaseUrl);
  }
  return hostOf(settings.publicBaseUrl);
}

// The host part of a configured base URL, as the user would recognise it; the text as typed when
// it is no URL at all.
export function hostOf(baseUrl: string): string {
  try {
    const host = new URL(baseUrl).host;
    if (host) return host;
  } catch {
    // Not an absolute URL: show what is configured.
  }
  return baseUrl.trim();
}
