// The OpenAI-compatible servers the account saved (a llama.cpp server,
// Ollama, LM Studio, vLLM): saving one, the list the model picker shows
// under each server's label, the choice of a model of one of them, which
// makes that server the provider and checks it live with that model, the
// user's mark that a model reads images, and removing one.
import { parseAppState, parseProviderCheckResult, type AppState, type ProviderCheckResult } from "./commands";
import { flag, listOf, record, ShapeError, text, textItem } from "./shape";
import { invoke } from "./talix";

export const COMPATIBLE_PROVIDER = "openai_compatible";
export const COMPATIBLE_ADDRESS_HINT = "http://127.0.0.1:8080/v1";

export interface CompatibleServer {
  readonly serverId: string;
  readonly label: string;
  readonly baseUrl: string;
  readonly hasKey: boolean;
  readonly inUse: boolean;
  /** The models the server listed at its last passed check, in its order. */
  readonly models: readonly string[];
  /** What is known of the models with an answer on images, by model. */
  readonly images: readonly ModelImages[];
}

/** The server says the model reads images, or reads none, or the user marked it as reading them. */
export type ImagesKnown = "serverSaysImages" | "serverSaysNone" | "marked";
const IMAGES_KNOWN: readonly ImagesKnown[] = ["serverSaysImages", "serverSaysNone", "marked"];

export interface ModelImages {
  readonly model: string;
  readonly known: ImagesKnown;
}

function modelImages(value: unknown, where: string): ModelImages {
  const o = record(value, where);
  const known = text(o, "known", where);
  if (!(IMAGES_KNOWN as readonly string[]).includes(known)) throw new ShapeError(`${where}.known`);
  return { model: text(o, "model", where), known: known as ImagesKnown };
}

/** What is known of `model` of the server on images; none when nothing is. */
export function imagesKnown(server: CompatibleServer, model: string): ImagesKnown | null {
  return server.images.find((m) => m.model === model)?.known ?? null;
}

export const MALFORMED_SERVER_LIST_SENTENCE =
  "The core answered list_openai_compatible_servers with a value that is not a list of servers.";

export function parseCompatibleServers(value: unknown): CompatibleServer[] {
  try {
    return listOf(value, "CompatibleServers", (item, where) => {
      const o = record(item, where);
      return {
        serverId: text(o, "serverId", where),
        label: text(o, "label", where),
        baseUrl: text(o, "baseUrl", where),
        hasKey: flag(o, "hasKey", where),
        inUse: flag(o, "inUse", where),
        models: listOf(o["models"], `${where}.models`, textItem),
        images: listOf(o["images"], `${where}.images`, modelImages),
      };
    });
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(MALFORMED_SERVER_LIST_SENTENCE);
    throw error;
  }
}

export async function listCompatibleServers(): Promise<CompatibleServer[]> {
  return parseCompatibleServers(await invoke("list_openai_compatible_servers"));
}

export interface CompatibleServerInput {
  readonly baseUrl: string;
  readonly label: string;
  /** Sent only when typed: a server of one's own may need none. */
  readonly apiKey: string;
}

export async function saveCompatibleServer(input: CompatibleServerInput): Promise<AppState> {
  const fields: Record<string, unknown> = { provider: COMPATIBLE_PROVIDER, baseUrl: input.baseUrl, label: input.label };
  if (input.apiKey.trim() !== "") fields.apiKey = input.apiKey;
  return parseAppState(await invoke("save_provider_setup", { input: fields }), "save_provider_setup");
}

/**
 * Switches to a saved server and checks it with the model (none: the account's model, or the server's
 * first). From another setup in use, a check that fails leaves that setup as it was.
 */
export async function selectCompatibleServer(serverId: string, model?: string): Promise<ProviderCheckResult> {
  const input: Record<string, unknown> = { serverId };
  if (model !== undefined) input.model = model;
  return parseProviderCheckResult(await invoke("select_openai_compatible_server", { input }));
}

/** The check a save ran when another setup was in use ("serverCheck"), with the saved server's id; none otherwise. */
export function savedServerCheck(document: AppState): { readonly serverId: string; readonly result: ProviderCheckResult } | null {
  const shown = document.provider["serverCheck"];
  if (shown === undefined || shown === null) return null;
  const result = parseProviderCheckResult(shown);
  const serverId = record(shown, "serverCheck")["serverId"];
  if (typeof serverId !== "string") throw new Error("The core answered save_provider_setup with a server check that names no server.");
  return { serverId, result };
}

/** Removes a saved server and its key; the one in use is disconnected. The state document after it. */
export async function removeCompatibleServer(serverId: string): Promise<AppState> {
  return parseAppState(await invoke("remove_openai_compatible_server", { input: { serverId } }), "remove_openai_compatible_server");
}

/**
 * Marks a model of a saved server as reading images (`readsImages` false
 * takes the mark back); the mark stands over what the server says.
 */
export async function markModelImages(serverId: string, model: string, readsImages: boolean): Promise<void> {
  await invoke("mark_openai_compatible_model_images", { input: { serverId, model, readsImages } });
}

/** The models of a long list that hold what was typed, in the server's order. */
export function matchingModels(models: readonly string[], typed: string): readonly string[] {
  const needle = typed.trim().toLowerCase();
  if (needle === "") return models;
  return models.filter((m) => m.toLowerCase().includes(needle));
}

/** From how many models the list gets a search field. */
export const SEARCHABLE_FROM = 12;
