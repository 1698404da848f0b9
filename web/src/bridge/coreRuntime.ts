// TALIX Core on a coding-agent tool: the catalog of Codex and Claude Code as
// the core finds them for the signed-in account (installed, signed in, their
// models) with the account's chosen runtime and model, and the choice itself.
import { flag, list, listOf, optionalText, record, ShapeError, text, type Fields } from "./shape";
import { invoke } from "./talix";

export const CATALOG_COMMAND = "core_runtime_provider_catalog";
export const CHOOSE_COMMAND = "set_core_runtime_provider";
export const SELECTION_CHANGED_EVENT = "provider://selection-changed";

export interface RuntimeModel {
  readonly modelId: string;
  readonly label: string;
}

export interface RuntimeCard {
  readonly runtimeId: string;
  readonly label: string;
  readonly installed: boolean;
  readonly authenticated: boolean;
  readonly status: string;
  readonly message: string;
  readonly checkedAt: string;
  readonly models: RuntimeModel[];
}

export interface RuntimeBinding {
  readonly runtimeId: string;
  readonly modelId: string;
  readonly status: string;
  readonly verified: boolean;
  readonly observedModel: string | null;
  readonly checkedAt: string;
}

/** The last live test of one tool in this run of TALIX OS. */
export interface RuntimeLiveTest {
  readonly runtimeId: string;
  readonly modelId: string;
  readonly passed: boolean;
  /** The refusal of a test that did not pass; null when it passed. */
  readonly message: string | null;
  readonly testedAt: string;
}

export interface RuntimeCatalog {
  readonly selected: RuntimeBinding | null;
  readonly runtimes: RuntimeCard[];
  readonly liveTests: RuntimeLiveTest[];
}

export function malformedCatalogSentence(command: string): string {
  return `The core answered ${command} with a value that is not what it promises.`;
}

function parseBinding(value: unknown, where: string): RuntimeBinding {
  const o: Fields = record(value, where);
  return {
    runtimeId: text(o, "runtimeId", where),
    modelId: text(o, "modelId", where),
    status: text(o, "status", where),
    verified: flag(o, "verified", where),
    observedModel: optionalText(o, "observedModel", where),
    checkedAt: text(o, "checkedAt", where),
  };
}

export function parseRuntimeCatalog(value: unknown): RuntimeCatalog {
  const o = record(value, "answer");
  return {
    selected: o.selected === null ? null : parseBinding(o.selected, "answer.selected"),
    runtimes: listOf(o.runtimes, "answer.runtimes", (item, where) => {
      const r = record(item, where);
      return {
        runtimeId: text(r, "runtimeId", where),
        label: text(r, "label", where),
        installed: flag(r, "installed", where),
        authenticated: flag(r, "authenticated", where),
        status: text(r, "status", where),
        message: text(r, "message", where),
        checkedAt: text(r, "checkedAt", where),
        models: list(r, "models", where, (model, at) => {
          const m = record(model, at);
          return { modelId: text(m, "modelId", at), label: text(m, "label", at) };
        }),
      };
    }),
    // A core from before the tests were kept sends none.
    liveTests:
      o.liveTests === undefined
        ? []
        : listOf(o.liveTests, "answer.liveTests", (item, where) => {
            const t = record(item, where);
            return {
              runtimeId: text(t, "runtimeId", where),
              modelId: text(t, "modelId", where),
              passed: flag(t, "passed", where),
              message: optionalText(t, "message", where),
              testedAt: text(t, "testedAt", where),
            };
          }),
  };
}

async function checked(command: string, args: Record<string, unknown> = {}): Promise<RuntimeCatalog> {
  const answer = await invoke(command, args);
  try {
    return parseRuntimeCatalog(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedCatalogSentence(command));
    throw error;
  }
}

export function readRuntimeCatalog(): Promise<RuntimeCatalog> {
  return checked(CATALOG_COMMAND);
}

/** Chooses the runtime and model; a null runtime clears the choice. */
export function chooseRuntime(runtimeId: string | null, modelId: string | null): Promise<RuntimeCatalog> {
  return checked(CHOOSE_COMMAND, { input: { runtimeId, modelId } });
}
