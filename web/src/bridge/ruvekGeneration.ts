// How the model samples its answer: temperature, top-p and the longest
// answer in tokens, as the account's defaults and a conversation's own. A
// value the user left empty is null (the provider's default, or for a
// conversation the account's). The core checks every value and refuses with
// the field's own sentence; the views show it beside that field.
import { ShapeError, record, type Fields } from "./shape";

export const RUVEK_GENERATION_KEYS = ["temperature", "topP", "maxOutputTokens"] as const;
export type RuvekGenerationKey = (typeof RUVEK_GENERATION_KEYS)[number];

export type RuvekGeneration = { readonly [K in RuvekGenerationKey]: number | null };
/** A sentence beside each field whose value the provider does not take as set, or null. */
export type RuvekGenerationNotes = { readonly [K in RuvekGenerationKey]: string | null };
/** What the user typed in each field, kept as typed. */
export type RuvekGenerationTexts = { readonly [K in RuvekGenerationKey]: string };

/** What goes to the core for each field: null when empty, a number, or the text itself for the core to refuse. */
export type RuvekGenerationInput = { readonly [K in RuvekGenerationKey]: number | string | null };

function optionalNumber(o: Fields, key: string, where: string): number | null {
  const v = o[key];
  if (v === null || v === undefined) return null;
  if (typeof v !== "number" || !Number.isFinite(v)) throw new ShapeError(`${where}.${key}`);
  return v;
}

/** The three keys of a settings record or a conversation summary; a record written before them reads as unset. */
export function readGeneration(o: Fields, where: string): RuvekGeneration {
  return {
    temperature: optionalNumber(o, "temperature", where),
    topP: optionalNumber(o, "topP", where),
    maxOutputTokens: optionalNumber(o, "maxOutputTokens", where),
  };
}

function optionalSentence(o: Fields, key: string, where: string): string | null {
  const v = o[key];
  if (v === null || v === undefined) return null;
  if (typeof v !== "string") throw new ShapeError(`${where}.${key}`);
  return v;
}

export const NO_GENERATION_NOTES: RuvekGenerationNotes = { temperature: null, topP: null, maxOutputTokens: null };

export function readGenerationNotes(value: unknown, where: string): RuvekGenerationNotes {
  if (value === null || value === undefined) return NO_GENERATION_NOTES;
  const o = record(value, where);
  return {
    temperature: optionalSentence(o, "temperature", where),
    topP: optionalSentence(o, "topP", where),
    maxOutputTokens: optionalSentence(o, "maxOutputTokens", where),
  };
}

const NUMBER = /^[+-]?(\d+(\.\d*)?|\.\d+)([eE][+-]?\d+)?$/;

/** A field's text as the core takes it: empty is null, a number is sent as one, anything else as typed. */
export function generationValue(typed: string): number | string | null {
  const trimmed = typed.trim();
  if (trimmed === "") return null;
  return NUMBER.test(trimmed) ? Number(trimmed) : trimmed;
}

export function generationInput(texts: RuvekGenerationTexts): RuvekGenerationInput {
  return {
    temperature: generationValue(texts.temperature),
    topP: generationValue(texts.topP),
    maxOutputTokens: generationValue(texts.maxOutputTokens),
  };
}

export function generationTexts(values: RuvekGeneration): RuvekGenerationTexts {
  const shown = (v: number | null) => (v === null ? "" : String(v));
  return { temperature: shown(values.temperature), topP: shown(values.topP), maxOutputTokens: shown(values.maxOutputTokens) };
}

export const EMPTY_GENERATION_TEXTS: RuvekGenerationTexts = { temperature: "", topP: "", maxOutputTokens: "" };

const REFUSAL_STARTS: readonly (readonly [string, RuvekGenerationKey])[] = [
  ["Ruvek temperature ", "temperature"],
  ["Ruvek top-p ", "topP"],
  ["Ruvek maximum answer length ", "maxOutputTokens"],
];

/** The field a refusal of the core is about, or null for any other sentence. */
export function generationFieldOf(sentence: string): RuvekGenerationKey | null {
  for (const [start, key] of REFUSAL_STARTS) if (sentence.startsWith(start)) return key;
  return null;
}
