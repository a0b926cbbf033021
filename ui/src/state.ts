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

export interface CaptureBackground {
  background: CapturePreview;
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

export interface CaptureState {
  mode: CaptureMode;
  selection: Rect | null;
  preview: CapturePreview | null;
  backgroundDataUrl: string | null;
  status: string;
  error: string | null;
}

export interface PageState {
  pageSettings: DesktopSettings;
  recentItems: ImageItem[];
  tokenConfigured: boolean;
  statusMessage: string;
  errorMessage: string;
  dragging: boolean;
  dragStartX: number;
  dragStartY: number;
  captureState: CaptureState;
}

// Reserved .example names: a default can never send a user's token or pictures to a stranger.
export const DEFAULT_API_BASE_URL = "https://api.vorel.example";
export const DEFAULT_PUBLIC_BASE_URL = "https://img.vorel.example";
// Named in fixed texts; deliberately not the configured publicBaseUrl.
export const PUBLIC_HOST_NAME = "img.vorel.example";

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
    recentItems: [],
    tokenConfigured: false,
    statusMessage: "",
    errorMessage: "",
    dragging: false,
    dragStartX: 0,
    dragStartY: 0,
    captureState: idleCaptureState(),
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
