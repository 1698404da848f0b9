// The Teams commands the interface calls so far: the account's Teams document
// (kept whole, since a save sends it back whole), the acknowledgment of this
// computer, and the models the installed Codex offers. Each answer is checked
// for the fields the view reads.
import { flag, list, optionalText, record, ShapeError, text, type Fields } from "./shape";
import { invoke } from "./talix";

export interface DispatchAuthority {
  readonly runtimeKind: string;
  readonly remote: boolean;
  readonly approvalsDisabled: boolean;
  readonly sandboxDisabled: boolean;
  readonly hookReviewDisabled: boolean;
}

export interface DispatchAcknowledgment {
  readonly hostKey: string;
  readonly hostLabel: string;
  readonly sshHost: string | null;
  readonly acknowledgedAt: string;
}

/** The document as read, with the parts the view shows. */
export interface TeamsDocument {
  readonly raw: Fields;
  readonly authorities: readonly DispatchAuthority[];
  readonly acknowledgments: readonly DispatchAcknowledgment[];
}

export interface CatalogModel {
  readonly id: string;
  readonly label: string;
}

export interface TeamModelCatalog {
  readonly models: readonly CatalogModel[];
  readonly checkedAt: string;
  readonly detail: string;
}

export function malformedTeamsSentence(command: string): string {
  return `The core answered ${command} with a value that is not what TALIX OS expects.`;
}

export function parseTeamsDocument(value: unknown): TeamsDocument {
  const o = record(value, "state");
  return {
    raw: o,
    authorities: list(o, "dispatchAuthorities", "state", (a, where) => {
      const r = record(a, where);
      return {
        runtimeKind: text(r, "runtimeKind", where),
        remote: flag(r, "remote", where),
        approvalsDisabled: flag(r, "approvalsDisabled", where),
        sandboxDisabled: flag(r, "sandboxDisabled", where),
        hookReviewDisabled: flag(r, "hookReviewDisabled", where),
      };
    }),
    acknowledgments: list(o, "dispatchAcknowledgments", "state", (a, where) => {
      const r = record(a, where);
      return {
        hostKey: text(r, "hostKey", where),
        hostLabel: text(r, "hostLabel", where),
        sshHost: optionalText(r, "sshHost", where),
        acknowledgedAt: text(r, "acknowledgedAt", where),
      };
    }),
  };
}

export function parseTeamModelCatalog(value: unknown): TeamModelCatalog {
  const o = record(value, "catalog");
  return {
    models: list(o, "models", "catalog", (m, where) => {
      const r = record(m, where);
      return { id: text(r, "id", where), label: text(r, "label", where) };
    }),
    checkedAt: text(o, "checkedAt", "catalog"),
    detail: text(o, "detail", "catalog"),
  };
}

async function checked<T>(command: string, answer: Promise<unknown>, parse: (value: unknown) => T): Promise<T> {
  const value = await answer;
  try {
    return parse(value);
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(malformedTeamsSentence(command));
    throw error;
  }
}

export function readTeamsState(): Promise<TeamsDocument> {
  return checked("read_teams_state", invoke("read_teams_state"), parseTeamsDocument);
}

export function saveTeamsState(state: Fields): Promise<TeamsDocument> {
  return checked("save_teams_state", invoke("save_teams_state", { state }), parseTeamsDocument);
}

export function teamModelCatalog(): Promise<TeamModelCatalog> {
  return checked("team_model_catalog", invoke("team_model_catalog"), parseTeamModelCatalog);
}

/** The current time as the core stamps Teams times: UTC with milliseconds and "Z". */
export function teamsNow(): string {
  return new Date().toISOString();
}

/**
 * The document as read with this computer's acknowledgment added. The save
 * keeps what is stored and adds what is new, so sending the whole document
 * back changes nothing else (teams it leaves out would be dropped).
 */
export function withLocalAcknowledgment(document: TeamsDocument, acknowledgedAt: string): Fields {
  const current = Array.isArray(document.raw.dispatchAcknowledgments) ? document.raw.dispatchAcknowledgments : [];
  return {
    ...document.raw,
    dispatchAcknowledgments: [
      ...current,
      { schemaVersion: 1, hostKey: "local", hostLabel: "This computer", sshHost: null, acknowledgedAt },
    ],
  };
}
