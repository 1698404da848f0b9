// The repeat of a scheduled prompt as the form offers it (every day at a
// time, every week on a day at a time, every N minutes) and the RFC 5545
// rule each writes; any other rule stays a rule the user typed. Times are
// UTC, as the schedules are stored.
import { codeWords } from "./words";

export type Repeat =
  | { readonly kind: "daily"; readonly hour: number; readonly minute: number }
  | { readonly kind: "weekly"; readonly day: WeekDay; readonly hour: number; readonly minute: number }
  | { readonly kind: "minutes"; readonly every: number }
  | { readonly kind: "custom"; readonly rule: string };

export const WEEK_DAYS = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"] as const;
export type WeekDay = (typeof WEEK_DAYS)[number];
export const WEEK_DAY_NAMES: Readonly<Record<WeekDay, string>> = {
  MO: "Monday",
  TU: "Tuesday",
  WE: "Wednesday",
  TH: "Thursday",
  FR: "Friday",
  SA: "Saturday",
  SU: "Sunday",
};

function parts(rule: string): Map<string, string> | null {
  const out = new Map<string, string>();
  for (const part of rule.trim().split(";")) {
    const [key, value, extra] = part.split("=");
    if (key === undefined || value === undefined || extra !== undefined || key === "" || value === "") return null;
    if (out.has(key.toUpperCase())) return null;
    out.set(key.toUpperCase(), value.toUpperCase());
  }
  return out;
}

function whole(text: string | undefined, low: number, high: number): number | null {
  if (text === undefined || !/^\d{1,4}$/.test(text)) return null;
  const n = Number(text);
  return n >= low && n <= high ? n : null;
}

function only(map: Map<string, string>, keys: readonly string[]): boolean {
  return [...map.keys()].every((k) => keys.includes(k));
}

/** What a rule means in the form's terms; "custom" for every rule the form does not write. */
export function repeatOf(rule: string): Repeat {
  const map = parts(rule);
  const custom: Repeat = { kind: "custom", rule };
  if (map === null) return custom;
  const hour = whole(map.get("BYHOUR") ?? "0", 0, 23);
  const minute = whole(map.get("BYMINUTE") ?? "0", 0, 59);
  switch (map.get("FREQ")) {
    case "DAILY":
      if (!only(map, ["FREQ", "BYHOUR", "BYMINUTE"]) || hour === null || minute === null) return custom;
      return { kind: "daily", hour, minute };
    case "WEEKLY": {
      const day = map.get("BYDAY");
      if (!only(map, ["FREQ", "BYDAY", "BYHOUR", "BYMINUTE"]) || hour === null || minute === null) return custom;
      if (day === undefined || !(WEEK_DAYS as readonly string[]).includes(day)) return custom;
      return { kind: "weekly", day: day as WeekDay, hour, minute };
    }
    case "MINUTELY": {
      const every = whole(map.get("INTERVAL") ?? "1", 1, 1440);
      if (!only(map, ["FREQ", "INTERVAL"]) || every === null) return custom;
      return { kind: "minutes", every };
    }
    default:
      return custom;
  }
}

/** The rule a repeat writes. */
export function ruleOf(repeat: Repeat): string {
  switch (repeat.kind) {
    case "daily":
      return `FREQ=DAILY;BYHOUR=${repeat.hour};BYMINUTE=${repeat.minute}`;
    case "weekly":
      return `FREQ=WEEKLY;BYDAY=${repeat.day};BYHOUR=${repeat.hour};BYMINUTE=${repeat.minute}`;
    case "minutes":
      return `FREQ=MINUTELY;INTERVAL=${repeat.every}`;
    case "custom":
      return repeat.rule;
  }
}

function clock(hour: number, minute: number): string {
  return `${String(hour).padStart(2, "0")}:${String(minute).padStart(2, "0")}`;
}

/** A rule in words, or the rule itself when the form does not write it. */
export function describeRule(rule: string): string {
  const repeat = repeatOf(rule);
  switch (repeat.kind) {
    case "daily":
      return `Every day at ${clock(repeat.hour, repeat.minute)} UTC`;
    case "weekly":
      return `Every ${WEEK_DAY_NAMES[repeat.day]} at ${clock(repeat.hour, repeat.minute)} UTC`;
    case "minutes":
      return repeat.every === 1 ? "Every minute" : `Every ${repeat.every} minutes`;
    case "custom":
      return rule;
  }
}

/** "HH:MM" of an <input type=time> as hour and minute, or null. */
export function parseClock(text: string): { hour: number; minute: number } | null {
  const found = /^(\d{2}):(\d{2})$/.exec(text);
  if (found === null) return null;
  const hour = Number(found[1]);
  const minute = Number(found[2]);
  return hour <= 23 && minute <= 59 ? { hour, minute } : null;
}

export function clockText(hour: number, minute: number): string {
  return clock(hour, minute);
}

/** What a schedule does, in words. */
const CAPABILITY_WORDS: Readonly<Record<string, string>> = {
  "ruvek.prompt": "Send a prompt to Ruvek",
  "continuity.metadata-only": "Kept from the phone (does not run here)",
  research: "Research a topic",
  "document.create": "Create a document",
  "external.action": "Take an action outside TALIX OS",
  "dizido.dispatch": "Hand work to Dizido",
};

export function capabilityWords(capability: string): string {
  return codeWords(capability, CAPABILITY_WORDS);
}

// Whether a run's answer went to the phone, in words.
const SYNC_WORDS: Readonly<Record<string, string>> = {
  not_attempted: "Not yet",
  queued: "Waiting to sync",
  not_applicable: "Not synced: the phone does not share this conversation",
};

export function syncWords(status: string): string {
  return codeWords(status, SYNC_WORDS);
}
