import { escapeHtml } from "./escape";
import table from "./messages.json";

// Every text the page shows lives in messages.json, which the core also embeds for the tray.
export type Language = keyof typeof table;
export type MessageKey = keyof (typeof table)["zh"];
export type Params = Record<string, string | number>;

export interface Texts {
  readonly language: Language;
  // Plain text with its {placeholders} filled in.
  text(key: MessageKey, params?: Params): string;
  // Markup: the text escaped, the placeholders replaced by the given markup as it is.
  markup(key: MessageKey, params?: Params): string;
}

// Chinese for every Chinese locale, English for all others.
export function languageFor(locale: string | undefined | null): Language {
  return (locale ?? "").trim().toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function textsFor(language: Language): Texts {
  const messages: Record<string, string> = table[language];
  const fill = (template: string, params: Params, wrap: (s: string) => string) =>
    template.replace(/\{(\w+)\}|[^{]+|\{/g, (part, name: string | undefined) =>
      name !== undefined && name in params ? String(params[name]) : wrap(part),
    );
  return {
    language,
    text: (key, params = {}) => fill(messages[key], params, (s) => s),
    markup: (key, params = {}) => fill(messages[key], params, escapeHtml),
  };
}
