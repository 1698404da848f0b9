// The account's two model lanes ("TALIX Node" and "Zurirorer"): the snapshot
// of both, the save of a lane's route and model, the models a route offers,
// the live connection test, and the zurirorer observation's prompt and run.
import { flag, list, listOf, record, ShapeError, text, type Fields } from "./shape";
import { invoke } from "./talix";

export type LaneId = "node" | "zurirorer";

export interface LaneModel {
  readonly modelId: string;
  readonly label: string;
}

export interface LaneRoute {
  readonly kind: string;
  readonly providerId: string;
  readonly label: string;
  readonly state: string;
  readonly message: string;
}

export interface LaneVerdict {
  readonly succeeded: boolean;
  readonly checkedAt: string;
  readonly model: string;
  readonly message: string;
}

export interface LaneSnapshot {
  readonly lane: LaneId;
  readonly providerId: string;
  readonly modelId: string;
  readonly routeKind: string;
  readonly models: LaneModel[];
  readonly readiness: string;
  readonly readinessMessage: string;
  readonly inheritRuvek: boolean;
  readonly routes: LaneRoute[];
  readonly coreSummary: string;
  readonly coreNote: string;
  readonly modelOverride: string;
  readonly resolvedRoute: string;
  readonly executionCheck: LaneVerdict | null;
}

export interface LanesSnapshot {
  readonly node: LaneSnapshot;
  readonly zurirorer: LaneSnapshot;
}

export interface ObservationDraft {
  readonly transition: string;
  readonly summary: string;
  readonly confidence: string;
}

export interface LaneUpdate {
  readonly lane: LaneId;
  readonly providerId: string;
  readonly modelId: string;
  readonly routeKind: string | null;
  readonly allowCustomModel: boolean;
}

function malformed(command: string): Error {
  return new Error(`The core answered ${command} with a value that is not what it promises.`);
}

function models(value: unknown, where: string): LaneModel[] {
  return listOf(value, where, (item, at) => {
    const m = record(item, at);
    return { modelId: text(m, "modelId", at), label: text(m, "label", at) };
  });
}

function parseLane(value: unknown, where: string): LaneSnapshot {
  const o: Fields = record(value, where);
  const settings = record(o.settings, `${where}.settings`);
  const core = record(o.coreRoute, `${where}.coreRoute`);
  let verdict: LaneVerdict | null = null;
  if (o.executionCheck !== null) {
    const v = record(o.executionCheck, `${where}.executionCheck`);
    verdict = {
      succeeded: flag(v, "succeeded", where),
      checkedAt: text(v, "checkedAt", where),
      model: text(v, "model", where),
      message: text(v, "message", where),
    };
  }
  const lane = text(o, "lane", where);
  if (lane !== "node" && lane !== "zurirorer") throw new ShapeError(`${where}.lane`);
  return {
    lane,
    providerId: text(settings, "providerId", where),
    modelId: text(settings, "modelId", where),
    routeKind: text(o, "routeKind", where),
    models: models(o.models, `${where}.models`),
    readiness: text(o, "readiness", where),
    readinessMessage: text(o, "readinessMessage", where),
    inheritRuvek: flag(o, "inheritRuvek", where),
    routes: list(o, "routes", where, (item, at) => {
      const r = record(item, at);
      return {
        kind: text(r, "kind", at),
        providerId: text(r, "providerId", at),
        label: text(r, "label", at),
        state: text(r, "state", at),
        message: text(r, "message", at),
      };
    }),
    coreSummary: text(core, "summary", where),
    coreNote: text(core, "note", where),
    modelOverride: text(o, "modelOverride", where),
    resolvedRoute: text(o, "resolvedRoute", where),
    executionCheck: verdict,
  };
}

async function checked<T>(command: string, args: Record<string, unknown>, parse: (value: unknown) => T): Promise<T> {
  const answer = await invoke(command, args);
  try {
    return parse(answer);
  } catch (error) {
    if (error instanceof ShapeError) throw malformed(command);
    throw error;
  }
}

export function readLanes(): Promise<LanesSnapshot> {
  return checked("read_native_lanes_snapshot", {}, (value) => {
    const o = record(value, "answer");
    return { node: parseLane(o.node, "answer.node"), zurirorer: parseLane(o.zurirorer, "answer.zurirorer") };
  });
}

export function saveLane(input: LaneUpdate): Promise<LaneSnapshot> {
  return checked("update_native_lane_settings", { input }, (value) => parseLane(value, "answer"));
}

export function readRouteModels(providerId: string, routeKind: string | null, refresh: boolean): Promise<LaneModel[]> {
  return checked("read_native_lane_provider_models", { providerId, routeKind, refresh }, (value) =>
    models(value, "answer"),
  );
}

export function testLane(lane: LaneId): Promise<LaneSnapshot> {
  return checked("test_native_lane_execution", { lane }, (value) => parseLane(value, "answer"));
}

export function readObservationPrompt(workId: string): Promise<string> {
  return checked("read_zurirorer_observation_prompt", { workId }, (value) => {
    if (typeof value !== "string") throw new ShapeError("answer");
    return value;
  });
}

export function runObservation(workId: string): Promise<ObservationDraft> {
  return checked("run_zurirorer_observation", { workId }, (value) => {
    const o = record(value, "answer");
    return {
      transition: text(o, "transition", "answer"),
      summary: text(o, "summary", "answer"),
      confidence: text(o, "confidence", "answer"),
    };
  });
}
