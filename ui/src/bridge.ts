// The page's only door to the core. The program injects window.__VOREL__
// before this script runs; tests hand in a fake with the same shape.

export interface Bridge {
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void>;
  windowLabel(): string;
  saveDialog(options: { defaultPath: string }): Promise<string | null>;
}

declare global {
  interface Window {
    __VOREL__?: Bridge;
  }
}

export function getBridge(): Bridge {
  const bridge = window.__VOREL__;
  if (!bridge) throw new Error("Bridge not available.");
  return bridge;
}
