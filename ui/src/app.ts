import type { Bridge } from "./bridge";

export async function start(bridge: Bridge, doc: Document): Promise<void> {
  const root = doc.getElementById("app");
  if (!root) throw new Error("App root not found.");
  const isCaptureWindow = bridge.windowLabel() === "capture";
  const settings = await bridge.invoke<Record<string, string>>("get_settings");
  const tokenConfigured = await bridge.invoke<boolean>("has_api_token");
  if (isCaptureWindow) {
    doc.documentElement.classList.add("capture-mode");
    doc.body.classList.add("capture-mode");
  }
  root.textContent = JSON.stringify({ role: isCaptureWindow ? "capture" : "main", settings, tokenConfigured });
}
