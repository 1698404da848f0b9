// The skills and rules catalog of the signed-in account: the snapshot of
// every stored skill and rule version, installations and the newest
// receipts, and the preview of one version with its files as text. Each
// answer is checked for the fields the Skills area reads.
import { flag, integer, list, optionalText, record, text, type Fields } from "./shape";
import { invoke } from "./talix";

export interface SkillVersionRow {
  readonly id: string;
  readonly title: string;
  readonly description: string;
  readonly sourceKind: string;
  readonly trustState: string;
  readonly activeDigest: string | null;
  readonly revision: number;
  readonly digest: string;
  readonly version: string;
  readonly state: string;
  readonly createdBy: string;
  readonly createdAt: string;
  readonly author: string;
  readonly fileCount: number;
  readonly sensitive: boolean;
}

export interface RuleVersionRow {
  readonly id: string;
  readonly title: string;
  readonly scope: string;
  readonly projectId: string | null;
  readonly priority: number;
  readonly activeDigest: string | null;
  readonly revision: number;
  readonly digest: string;
  readonly state: string;
  readonly classification: string;
}

export interface InstallationRow {
  readonly skillId: string;
  readonly runtime: string;
  readonly machine: string;
  readonly targetPath: string;
  readonly digest: string;
  readonly state: string;
}

export interface CatalogReceipt {
  readonly kind: string;
  readonly id: string;
  readonly digest: string | null;
  readonly detail: string;
  readonly createdAt: string;
}

export interface CatalogSnapshot {
  readonly skills: readonly SkillVersionRow[];
  readonly rules: readonly RuleVersionRow[];
  readonly installations: readonly InstallationRow[];
  readonly receipts: readonly CatalogReceipt[];
  readonly precedence: string;
}

export interface PreviewFile {
  readonly path: string;
  readonly sha256: string | null;
  readonly content: string;
}

export interface CatalogPreview {
  readonly digest: string;
  readonly manifest: Fields;
  readonly files: readonly PreviewFile[];
  readonly body: string | null;
}

function skillRow(value: unknown, where: string): SkillVersionRow {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    title: text(o, "title", where),
    description: text(o, "description", where),
    sourceKind: text(o, "sourceKind", where),
    trustState: text(o, "trustState", where),
    activeDigest: optionalText(o, "activeDigest", where),
    revision: integer(o, "revision", where),
    digest: text(o, "digest", where),
    version: text(o, "version", where),
    state: text(o, "state", where),
    createdBy: text(o, "createdBy", where),
    createdAt: text(o, "createdAt", where),
    author: text(o, "author", where),
    fileCount: integer(o, "fileCount", where),
    sensitive: flag(o, "sensitive", where),
  };
}

function ruleRow(value: unknown, where: string): RuleVersionRow {
  const o = record(value, where);
  return {
    id: text(o, "id", where),
    title: text(o, "title", where),
    scope: text(o, "scope", where),
    projectId: optionalText(o, "projectId", where),
    priority: integer(o, "priority", where),
    activeDigest: optionalText(o, "activeDigest", where),
    revision: integer(o, "revision", where),
    digest: text(o, "digest", where),
    state: text(o, "state", where),
    classification: text(o, "classification", where),
  };
}

function installationRow(value: unknown, where: string): InstallationRow {
  const o = record(value, where);
  return {
    skillId: text(o, "skillId", where),
    runtime: text(o, "runtime", where),
    machine: text(o, "machine", where),
    targetPath: text(o, "targetPath", where),
    digest: text(o, "digest", where),
    state: text(o, "state", where),
  };
}

function receiptRow(value: unknown, where: string): CatalogReceipt {
  const o = record(value, where);
  return {
    kind: text(o, "kind", where),
    id: text(o, "id", where),
    digest: optionalText(o, "digest", where),
    detail: text(o, "detail", where),
    createdAt: text(o, "createdAt", where),
  };
}

export function parseCatalogSnapshot(value: unknown): CatalogSnapshot {
  const where = "catalog snapshot";
  const o = record(value, where);
  return {
    skills: list(o, "skills", where, skillRow),
    rules: list(o, "rules", where, ruleRow),
    installations: list(o, "installations", where, installationRow),
    receipts: list(o, "receipts", where, receiptRow),
    precedence: text(o, "precedence", where),
  };
}

function previewFile(value: unknown, where: string): PreviewFile {
  const o = record(value, where);
  return { path: text(o, "path", where), sha256: optionalText(o, "sha256", where), content: text(o, "content", where) };
}

export function parseCatalogPreview(value: unknown): CatalogPreview {
  const where = "catalog preview";
  const o = record(value, where);
  return {
    digest: text(o, "digest", where),
    manifest: record(o["manifest"], `${where} manifest`),
    files: o["files"] === undefined ? [] : list(o, "files", where, previewFile),
    body: o["body"] === undefined ? null : text(o, "body", where),
  };
}

/** The catalog; `forceImport` re-imports the workspace's skills folder first. */
export async function readCatalogSnapshot(forceImport = false): Promise<CatalogSnapshot> {
  const args = forceImport ? { forceImport: true } : {};
  return parseCatalogSnapshot(await invoke("skills_catalog_snapshot", args));
}

export async function previewCatalogVersion(kind: "skill" | "rule", id: string, digest: string): Promise<CatalogPreview> {
  return parseCatalogPreview(await invoke("skills_catalog_preview", { kind, id, digest }));
}


/** The tools a skill can be installed into, in the order the area offers them. */
export const CATALOG_RUNTIMES = ["claude", "codex", "grok", "cursor", "dizido"] as const;
export type CatalogRuntime = (typeof CATALOG_RUNTIMES)[number];

/** One tool's answer to an installation: its "status" and what goes with it. */
export interface InstallOutcome {
  readonly runtime: string;
  readonly outcome: Fields;
}

function installOutcome(value: unknown, where: string): InstallOutcome {
  const o = record(value, where);
  const outcome = record(o["outcome"], `${where} outcome`);
  text(outcome, "status", `${where} outcome`);
  return { runtime: text(o, "runtime", where), outcome };
}

function installations(value: unknown, where: string): InstallOutcome[] {
  return list(record(value, where), "installations", where, installOutcome);
}

/** Approves or denies one pending version at the revision the snapshot showed. */
export async function reviewCatalogVersion(
  kind: "skill" | "rule",
  id: string,
  digest: string,
  expectedRevision: number,
  approve: boolean,
): Promise<InstallOutcome[]> {
  const answer = await invoke("skills_catalog_review", { kind, id, digest, expectedRevision, approve });
  return installations(answer, "review");
}

export async function activateCatalogVersion(id: string, digest: string, expectedRevision: number): Promise<InstallOutcome[]> {
  return installations(await invoke("skills_catalog_activate", { id, digest, expectedRevision }), "activation");
}

/** Revoke and withdraw take the skill out of use; the answer lists each removed copy. */
export async function withdrawCatalogSkill(
  command: "skills_catalog_revoke" | "skills_catalog_withdraw",
  id: string,
  expectedRevision: number,
): Promise<Fields[]> {
  const o = record(await invoke(command, { id, expectedRevision }), "withdrawal");
  return list(o, "projections", "withdrawal", (v, w) => record(v, w));
}

export async function installCatalogSkill(id: string, runtime: CatalogRuntime): Promise<Fields> {
  const o = record(await invoke("skills_catalog_materialize", { id, runtime }), "installation");
  text(o, "status", "installation");
  return o;
}

export async function removeCatalogSkill(id: string, runtime: CatalogRuntime): Promise<Fields> {
  const o = record(await invoke("skills_catalog_rollback", { id, runtime }), "removal");
  text(o, "state", "removal");
  return o;
}

export interface SensitivityAnswer {
  readonly digest: string;
  readonly sensitive: boolean;
  readonly projections: readonly Fields[];
}

export async function setCatalogSensitive(id: string, sensitive: boolean): Promise<SensitivityAnswer> {
  const command = sensitive ? "skills_catalog_mark_sensitive" : "skills_catalog_unmark_sensitive";
  const o = record(await invoke(command, { id }), "sensitivity");
  return {
    digest: text(o, "digest", "sensitivity"),
    sensitive: flag(o, "sensitive", "sensitivity"),
    projections: list(o, "projections", "sensitivity", (v, w) => record(v, w)),
  };
}

export async function grantLocalPublisher(keyId: string, runtime: CatalogRuntime): Promise<void> {
  await invoke("skills_catalog_grant_local_publisher", { keyId, runtime });
}
