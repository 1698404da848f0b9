import { useCallback, useEffect, useRef, useState } from "react";
import type { Fields } from "../bridge/shape";
import {
  activateCatalogVersion,
  CATALOG_RUNTIMES,
  grantLocalPublisher,
  installCatalogSkill,
  previewCatalogVersion,
  readCatalogSnapshot,
  removeCatalogSkill,
  reviewCatalogVersion,
  setCatalogSensitive,
  withdrawCatalogSkill,
  type CatalogPreview,
  type CatalogRuntime,
  type CatalogSnapshot,
  type InstallOutcome,
  type SkillVersionRow,
} from "../bridge/skillsCatalog";
import { errorSentence } from "../bridge/talix";
import { intentOf, listNodeKeys, type NodeKey } from "../bridge/vault";
import { ErrorLine } from "./errorLine";
import { useWorkspaceIfAny } from "./WorkspaceStore";
import { codeWords, localTime } from "./words";
import { agentWords, stateWords } from "./stateWords";

type Load = { state: "reading" } | { state: "read"; value: CatalogSnapshot } | { state: "failed"; sentence: string };

interface Target {
  readonly kind: "skill" | "rule";
  readonly id: string;
  readonly digest: string;
}

type Shown =
  | { state: "reading"; target: Target }
  | { state: "read"; target: Target; value: CatalogPreview }
  | { state: "failed"; target: Target; sentence: string };

// Who made a version, and what a receipt records, in words; the codes stay
// in the rows' data.
const CREATOR_WORDS: Readonly<Record<string, string>> = { "talix-native-import": "Built into TALIX OS" };
const RECEIPT_WORDS: Readonly<Record<string, string>> = {
  publish: "Published",
  propose: "Proposed",
  "import.edited": "Changed since it was imported",
};

// The tools a skill installs into, by name.
const RUNTIME_NAMES: Readonly<Record<CatalogRuntime, string>> = {
  claude: "Claude Code",
  codex: "Codex",
  grok: "Grok CLI",
  cursor: "Cursor",
  dizido: "Dizido",
};

// A version's and an installation's state, and a version's trust, as words.
const STATE_WORDS: Readonly<Record<string, string>> = {
  pending: "Waiting for review",
  approved: "Approved",
  denied: "Denied",
  withdrawn: "Withdrawn",
  revoked: "Revoked",
  installed: "Installed",
};

export function skillStateWords(state: string): string {
  return codeWords(state, STATE_WORDS);
}

/** A version as its author numbers it; the build suffix after "+" names a commit, kept under the preview's details. */
export function versionWords(version: string): string {
  const plus = version.indexOf("+");
  return plus > 0 ? version.slice(0, plus) : version;
}

/**
 * A receipt as a line: when, what happened and to which skill; a publisher
 * grant names the tool, not the key's id.
 */
export function skillReceiptLine(receipt: { kind: string; id: string; detail: string; createdAt: string }): string {
  const when = localTime(receipt.createdAt);
  if (receipt.kind === "publisher.grant") {
    const tool = RUNTIME_NAMES[receipt.detail as CatalogRuntime] ?? receipt.detail;
    return `${when} A node agent key may publish skills for ${tool}`;
  }
  return `${when} ${codeWords(receipt.kind, RECEIPT_WORDS)} · ${receipt.id} · ${/^[a-z_]+$/.test(receipt.detail) ? stateWords(receipt.detail) : receipt.detail}`;
}

// The signed-in account's active node agent keys, for the publisher grant
// to name by their names; null while unknown (signed out, or the list could
// not be read).
function useActiveNodeKeys(): readonly NodeKey[] | null {
  const workspace = useWorkspaceIfAny();
  const document = workspace?.load.state === "loaded" ? workspace.load.document : null;
  const intent = document === null ? null : intentOf(document.account.accountId, document.account.authorityRevision);
  const [keys, setKeys] = useState<readonly NodeKey[] | null>(null);
  const ref = intent === null ? null : `${intent.expectedAccountRef} ${intent.expectedAuthorityRevision}`;
  useEffect(() => {
    if (intent === null) return setKeys(null);
    let live = true;
    listNodeKeys(intent).then(
      (list) => live && setKeys(list.keys.filter((k) => k.state === "active")),
      () => live && setKeys(null),
    );
    return () => {
      live = false;
    };
    // The intent is rebuilt each render; its two values (in ref) are what matter.
  }, [ref]);
  return keys;
}

function short(digest: string | null): string {
  return digest === null ? "—" : digest.slice(0, 12);
}

// The snapshot's skill rows grouped by package, in the snapshot's order.
function packagesOf(rows: readonly SkillVersionRow[]): Array<{ id: string; versions: SkillVersionRow[] }> {
  const groups: Array<{ id: string; versions: SkillVersionRow[] }> = [];
  for (const row of rows) {
    const group = groups.find((g) => g.id === row.id);
    if (group === undefined) groups.push({ id: row.id, versions: [row] });
    else group.versions.push(row);
  }
  return groups;
}

function textOf(o: Fields, key: string): string {
  const v = o[key];
  return typeof v === "string" ? v : v === null || v === undefined ? "" : JSON.stringify(v);
}

function listOfFields(o: Fields, key: string): Fields[] {
  const v = o[key];
  return Array.isArray(v) ? (v.filter((x) => typeof x === "object" && x !== null) as Fields[]) : [];
}

/** What one tool answered to an installation, removal or sensitivity change. */
function OutcomeView({ runtime, outcome }: { runtime: string; outcome: Fields }) {
  const status = textOf(outcome, "status") || textOf(outcome, "state");
  let line: string;
  switch (status) {
    case "installed":
      line = `Installed at ${textOf(outcome, "path")}`;
      break;
    case "conflict":
      line = outcome["reason"] !== undefined ? `Conflict: ${textOf(outcome, "reason")}` : "Conflict: the installed files differ";
      if (outcome["preservedPath"] !== undefined) line += ` (kept at ${textOf(outcome, "preservedPath")})`;
      if (outcome["unmanagedFiles"] === true) line += "; the folder holds files the catalog did not write";
      break;
    case "incompatible":
      line = "Incompatible: this version does not name the tool";
      break;
    case "mcp_only":
      line = `MCP only: ${textOf(outcome, "reason") || "no skill folder"}; ${
        outcome["runtimeDetected"] === true ? "tool detected" : "tool not detected"
      }`;
      break;
    case "withheld_sensitive":
      line = `Withheld: ${textOf(outcome, "reason")}`;
      break;
    case "removed":
      line = "Removed";
      break;
    case "not_installed":
      line = "Not installed";
      break;
    case "error":
      line = `Error: ${textOf(outcome, "error")}`;
      break;
    default:
      line = status;
  }
  const observed = listOfFields(outcome, "observed");
  const expected = listOfFields(outcome, "expected");
  const threeWay = listOfFields(outcome, "threeWay");
  return (
    <li className="skills-outcome" data-runtime={runtime} data-status={status}>
      <span className="skills-outcome-line">
        {(RUNTIME_NAMES as Readonly<Record<string, string>>)[runtime] ?? (runtime === "copy" ? "The catalog's copy" : runtime)}: {line}
      </span>
      {(observed.length > 0 || expected.length > 0) && (
        <dl className="skills-outcome-files">
          <dt>Observed</dt>
          {observed.map((f) => (
            <dd key={`o.${textOf(f, "path")}`}>
              {textOf(f, "path")} {textOf(f, "currentHash").slice(0, 12) || textOf(f, "reason")}
            </dd>
          ))}
          <dt>Expected</dt>
          {expected.map((f) => (
            <dd key={`e.${textOf(f, "path")}`}>
              {textOf(f, "path")} {textOf(f, "sha256").slice(0, 12)}
            </dd>
          ))}
        </dl>
      )}
      {threeWay.map((t) => (
        <section key={textOf(t, "path")} className="skills-three-way" data-path={textOf(t, "path")}>
          <h5>{textOf(t, "path")}</h5>
          {(["base", "current", "incoming"] as const).map((side) => (
            <div key={side} className={`skills-three-way-${side}`}>
              <h6>{side === "base" ? "Installed by the catalog" : side === "current" ? "In the folder now" : "This version"}</h6>
              <pre>{t[side] === null ? "(none)" : textOf(t, side)}</pre>
            </div>
          ))}
        </section>
      ))}
    </li>
  );
}

interface Outcomes {
  readonly title: string;
  readonly items: readonly InstallOutcome[];
}

/**
 * A stored version as the owner reviews it: the manifest, what the agent
 * claimed (its review evidence) and every file as plain text. Nothing here
 * is run or rendered as markup.
 */
// The manifest's keys as a reader names them; a key not listed is spelled
// out. The whole manifest, keys and all, stays under Details.
const MANIFEST_LABELS: Readonly<Record<string, string>> = {
  schema: "Format",
  id: "Id",
  version: "Version",
  title: "Title",
  contentDigest: "Content fingerprint",
  description: "Description",
  author: "Author",
  sourceKind: "Source",
  sourceUrl: "Source address",
  pinnedCommit: "Pinned commit",
  license: "Licence",
  trigger: "Trigger",
  targetRuntimes: "For",
  requiredTools: "Tools it needs",
  capabilities: "Capabilities",
  tags: "Tags",
};
const SOURCE_WORDS: Readonly<Record<string, string>> = {
  native_import: "Built in (the workspace's skills folder)",
  github: "GitHub",
  local: "This computer",
};

function manifestLabel(key: string): string {
  const known = MANIFEST_LABELS[key];
  if (known !== undefined) return known;
  const spaced = key.replace(/([a-z0-9])([A-Z])/g, "$1 $2").toLowerCase();
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

/** The manifest's plain fields (text, numbers, flags) as label and value, in its own order. */
export function manifestFacts(manifest: Record<string, unknown>): Array<[string, string]> {
  const facts: Array<[string, string]> = [];
  for (const [key, value] of Object.entries(manifest)) {
    const label = manifestLabel(key);
    if (key === "sourceKind" && typeof value === "string") facts.push([label, codeWords(value, SOURCE_WORDS)]);
    else if (typeof value === "string" || typeof value === "number" || typeof value === "boolean") facts.push([label, String(value)]);
    else if (Array.isArray(value) && value.every((v) => typeof v === "string")) facts.push([label, value.join(", ")]);
  }
  return facts;
}

function PreviewDrawer({ shown, onClose }: { shown: Shown; onClose: () => void }) {
  const evidence = shown.state === "read" ? shown.value.manifest["reviewEvidence"] ?? null : null;
  // The drawer opens where the reader is looking, not below the whole catalog.
  const drawer = useRef<HTMLElement>(null);
  useEffect(() => drawer.current?.scrollIntoView?.({ block: "start" }), [shown.target.id, shown.target.digest]);
  return (
    <aside className="skills-preview" aria-label="Version preview" id="skills-preview" ref={drawer}>
      <header>
        <h3>
          {shown.target.kind === "skill" ? "Skill" : "Rule"} {shown.target.id} · {short(shown.target.digest)}
        </h3>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </header>
      {shown.state === "reading" && <p>Reading the version…</p>}
      {shown.state === "failed" && <ErrorLine id="skills-preview-error" className="error" sentence={shown.sentence} />}
      {shown.state === "read" && (
        <>
          <h4>About this version</h4>
          <dl className="facts skills-preview-facts">
            {manifestFacts(shown.value.manifest).map(([key, value]) => (
              <div key={key}>
                <dt>{key}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          <details className="skills-preview-manifest-details">
            <summary>Details: the whole manifest</summary>
            <pre className="skills-preview-manifest">{JSON.stringify(shown.value.manifest, null, 2)}</pre>
          </details>
          {shown.target.kind === "skill" && (
            <>
              <h4>Review evidence (what the agent claimed)</h4>
              <pre className="skills-preview-evidence">{evidence === null ? "None" : JSON.stringify(evidence, null, 2)}</pre>
            </>
          )}
          {shown.value.body !== null && (
            <>
              <h4>Rule text</h4>
              <pre className="skills-preview-body">{shown.value.body}</pre>
            </>
          )}
          {shown.value.files.map((f) => (
            <section key={f.path} className="skills-preview-file" data-path={f.path}>
              <h4>{f.path}</h4>
              <pre>{f.content}</pre>
            </section>
          ))}
        </>
      )}
    </aside>
  );
}

/**
 * The signed-in owner's skills and rules catalog: every stored version by
 * package, the rules, the installations, the newest receipts and the
 * precedence of instructions. "Import again" re-reads the workspace's
 * built-in skills folder; each version opens in a preview drawer.
 */
export function SkillsArea() {
  const [load, setLoad] = useState<Load>({ state: "reading" });
  const [importing, setImporting] = useState(false);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [shown, setShown] = useState<Shown | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcomes, setOutcomes] = useState<Outcomes | null>(null);
  const [tool, setTool] = useState<Record<string, CatalogRuntime>>({});
  const [grantKey, setGrantKey] = useState("");
  const [grantRuntime, setGrantRuntime] = useState<CatalogRuntime>("claude");
  const [granted, setGranted] = useState<string | null>(null);
  const nodeKeys = useActiveNodeKeys();

  const refresh = useCallback(async (forceImport: boolean) => {
    try {
      setLoad({ state: "read", value: await readCatalogSnapshot(forceImport) });
      setRefusal(null);
    } catch (error) {
      if (forceImport) setRefusal(errorSentence(error));
      else setLoad({ state: "failed", sentence: errorSentence(error) });
    }
  }, []);
  useEffect(() => void refresh(false), [refresh]);

  const importAgain = async () => {
    setImporting(true);
    await refresh(true);
    setImporting(false);
  };

  // Runs one owner decision; whatever happens, the snapshot is read again,
  // so a stale revision ("catalog_revision_conflict") shows the current one.
  const act = async (title: string, run: () => Promise<readonly InstallOutcome[]>) => {
    setBusy(true);
    try {
      const items = await run();
      setOutcomes({ title, items });
      setRefusal(null);
    } catch (error) {
      setOutcomes(null);
      setRefusal(errorSentence(error));
    }
    try {
      setLoad({ state: "read", value: await readCatalogSnapshot(false) });
    } catch (error) {
      setLoad({ state: "failed", sentence: errorSentence(error) });
    }
    setBusy(false);
  };
  const projections = (items: readonly Fields[]): InstallOutcome[] =>
    items.map((outcome) => ({ runtime: textOf(outcome, "runtime") || "copy", outcome }));

  const open = async (target: Target) => {
    setShown({ state: "reading", target });
    try {
      const value = await previewCatalogVersion(target.kind, target.id, target.digest);
      setShown((now) => (now?.target === target ? { state: "read", target, value } : now));
    } catch (error) {
      const sentence = errorSentence(error);
      setShown((now) => (now?.target === target ? { state: "failed", target, sentence } : now));
    }
  };

  return (
    <section className="skills-area" aria-label="Skills">
      <div className="skills-actions">
        <button type="button" disabled={importing} onClick={() => void importAgain()}>
          {importing ? "Importing…" : "Import again"}
        </button>
      </div>
      {refusal !== null && <ErrorLine id="skills-refusal" className="error" sentence={refusal} />}
      {shown !== null && <PreviewDrawer shown={shown} onClose={() => setShown(null)} />}
      {load.state === "reading" && <p>Reading the catalog…</p>}
      {load.state === "failed" && <ErrorLine id="skills-error" className="error" sentence={load.sentence} />}
      {load.state === "read" && (
        <>
          <p className="skills-precedence" id="skills-precedence">
            {load.value.precedence}
          </p>
          <h2>Skills</h2>
          {load.value.skills.length === 0 ? (
            <p id="skills-empty">No skills in the catalog yet.</p>
          ) : (
            packagesOf(load.value.skills).map((p) => (
              <section key={p.id} className="skills-package" data-skill-id={p.id}>
                <h3>
                  {p.id} <span className="skills-trust">{skillStateWords(p.versions[0]!.trustState)}</span>{" "}
                  <span className="skills-revision">revision {p.versions[0]!.revision}</span>
                </h3>
                {p.versions[0]!.description.trim() !== "" && (
                  <p className="skills-description">{p.versions[0]!.description}</p>
                )}
                <table className="records skills-versions">
                  <thead>
                    <tr>
                      <th scope="col">Title</th>
                      <th scope="col">Version</th>
                      <th scope="col">State</th>
                      <th scope="col">Trust</th>
                      <th scope="col">Active</th>
                      <th scope="col">Author</th>
                      <th scope="col">Created by</th>
                      <th scope="col">Files</th>
                      <th scope="col">Revision</th>
                      <th scope="col" />
                    </tr>
                  </thead>
                  <tbody>
                    {p.versions.map((v) => (
                      <tr key={v.digest} data-digest={v.digest} data-state={v.state}>
                        <td className="skills-title">
                          {v.title}
                          {v.sensitive && <span className="skills-sensitive"> Sensitive</span>}
                        </td>
                        <td className="skills-version" data-version={v.version}>
                          {versionWords(v.version)}
                        </td>
                        <td className="skills-state">{skillStateWords(v.state)}</td>
                        <td>{skillStateWords(v.trustState)}</td>
                        <td className="skills-active">{v.activeDigest === v.digest ? "Active" : ""}</td>
                        <td>{v.author}</td>
                        <td className="skills-created-by" data-created-by={v.createdBy}>
                          {CREATOR_WORDS[v.createdBy] ?? v.createdBy}
                        </td>
                        <td>{v.fileCount}</td>
                        <td>{v.revision}</td>
                        <td className="skills-version-actions">
                          <button type="button" onClick={() => void open({ kind: "skill", id: v.id, digest: v.digest })}>
                            Preview
                          </button>
                          {v.state === "pending" && (
                            <>
                              <button
                                type="button"
                                className="skills-approve"
                                disabled={busy}
                                onClick={() =>
                                  void act(`Approved ${v.id}`, () => reviewCatalogVersion("skill", v.id, v.digest, v.revision, true))
                                }
                              >
                                Approve
                              </button>
                              <button
                                type="button"
                                className="skills-deny"
                                disabled={busy}
                                onClick={() =>
                                  void act(`Denied ${v.id}`, () => reviewCatalogVersion("skill", v.id, v.digest, v.revision, false))
                                }
                              >
                                Deny
                              </button>
                            </>
                          )}
                          {v.state === "approved" && v.activeDigest !== v.digest && (
                            <button
                              type="button"
                              className="skills-activate"
                              disabled={busy}
                              onClick={() => void act(`Activated ${v.id}`, () => activateCatalogVersion(v.id, v.digest, v.revision))}
                            >
                              Activate
                            </button>
                          )}
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
                <div className="skills-package-actions">
                  <label>
                    Install into{" "}
                    <select
                      className="skills-tool"
                      value={tool[p.id] ?? "claude"}
                      onChange={(e) => setTool({ ...tool, [p.id]: e.target.value as CatalogRuntime })}
                    >
                      {CATALOG_RUNTIMES.map((r) => (
                        <option key={r} value={r}>
                          {RUNTIME_NAMES[r]}
                        </option>
                      ))}
                    </select>
                  </label>
                  <button
                    type="button"
                    className="skills-install"
                    disabled={busy}
                    onClick={() => {
                      const runtime = tool[p.id] ?? "claude";
                      void act(`Install ${p.id}`, async () => [{ runtime, outcome: await installCatalogSkill(p.id, runtime) }]);
                    }}
                  >
                    Install
                  </button>
                  <button
                    type="button"
                    className="skills-remove"
                    disabled={busy}
                    onClick={() => {
                      const runtime = tool[p.id] ?? "claude";
                      void act(`Remove ${p.id}`, async () => [{ runtime, outcome: await removeCatalogSkill(p.id, runtime) }]);
                    }}
                  >
                    Remove from tool
                  </button>
                  {p.versions[0]!.sensitive ? (
                    <button
                      type="button"
                      className="skills-unmark"
                      disabled={busy}
                      onClick={() => void act(`Unmarked ${p.id}`, async () => projections((await setCatalogSensitive(p.id, false)).projections))}
                    >
                      Unmark sensitive
                    </button>
                  ) : (
                    <button
                      type="button"
                      className="skills-mark"
                      disabled={busy}
                      onClick={() => void act(`Marked ${p.id} sensitive`, async () => projections((await setCatalogSensitive(p.id, true)).projections))}
                    >
                      Mark sensitive
                    </button>
                  )}
                  {(["skills_catalog_revoke", "skills_catalog_withdraw"] as const).map((command) => (
                    <button
                      key={command}
                      type="button"
                      className={command === "skills_catalog_revoke" ? "skills-revoke" : "skills-withdraw"}
                      disabled={busy}
                      onClick={() =>
                        void act(`Withdrawn ${p.id}`, async () =>
                          projections(await withdrawCatalogSkill(command, p.id, p.versions[0]!.revision)),
                        )
                      }
                    >
                      {command === "skills_catalog_revoke" ? "Revoke" : "Withdraw"}
                    </button>
                  ))}
                </div>
              </section>
            ))
          )}
          {outcomes !== null && (
            <section className="skills-outcomes" id="skills-outcomes" aria-label="Results">
              <h3>{outcomes.title}</h3>
              {outcomes.items.length === 0 ? (
                <p>No agent tool was changed.</p>
              ) : (
                <ul>
                  {outcomes.items.map((o, n) => (
                    <OutcomeView key={n} runtime={o.runtime} outcome={o.outcome} />
                  ))}
                </ul>
              )}
            </section>
          )}
          <form
            className="skills-grant"
            id="skills-grant"
            onSubmit={(e) => {
              e.preventDefault();
              setGranted(null);
              void act("Publisher granted", async () => {
                await grantLocalPublisher(grantKey.trim(), grantRuntime);
                const key = nodeKeys?.find((k) => k.keyId === grantKey.trim());
                const holder = key === undefined ? "The agent that holds this key" : `The agent that holds “${key.label}”`;
                setGranted(`${holder} may publish skills for ${RUNTIME_NAMES[grantRuntime]} on this computer.`);
                return [];
              });
            }}
          >
            <h3>Grant a local publisher</h3>
            <p className="skills-grant-warning">
              The agent that holds this key may then publish skills from this computer, and approved skills are installed into
              the chosen tool for it.
            </p>
            {nodeKeys !== null && nodeKeys.length === 0 ? (
              <p className="skills-grant-none">Make a node agent key in Key vault › Node agent keys first; it is listed here then.</p>
            ) : nodeKeys !== null ? (
              <label>
                Node agent key{" "}
                <select className="skills-grant-key" value={grantKey} onChange={(e) => setGrantKey(e.target.value)}>
                  <option value="">Choose a key</option>
                  {nodeKeys.map((k) => (
                    <option key={k.keyId} value={k.keyId}>
                      {k.label} ({agentWords(k.agentId)})
                    </option>
                  ))}
                </select>
              </label>
            ) : (
              // The key list could not be read: the key's id as the agent was given it.
              <label>
                Node agent key, as the agent was given it{" "}
                <input className="skills-grant-key" value={grantKey} onChange={(e) => setGrantKey(e.target.value)} />
              </label>
            )}
            <label>
              Tool{" "}
              <select className="skills-grant-runtime" value={grantRuntime} onChange={(e) => setGrantRuntime(e.target.value as CatalogRuntime)}>
                {CATALOG_RUNTIMES.map((r) => (
                  <option key={r} value={r}>
                    {RUNTIME_NAMES[r]}
                  </option>
                ))}
              </select>
            </label>
            <button type="submit" disabled={busy || grantKey.trim() === ""}>
              Grant
            </button>
            {granted !== null && <p id="skills-granted">{granted}</p>}
          </form>
          <h2>Rules</h2>
          {load.value.rules.length === 0 ? (
            <p id="rules-empty">No rules in the catalog yet.</p>
          ) : (
            <table className="records skills-rules">
              <thead>
                <tr>
                  <th scope="col">Rule</th>
                  <th scope="col">Scope</th>
                  <th scope="col">Priority</th>
                  <th scope="col">State</th>
                  <th scope="col">Class</th>
                  <th scope="col">Active</th>
                  <th scope="col" />
                </tr>
              </thead>
              <tbody>
                {load.value.rules.map((r) => (
                  <tr key={`${r.id}.${r.digest}`} data-rule-id={r.id}>
                    <td>{r.title}</td>
                    <td>{r.scope === "project" ? `project ${r.projectId ?? ""}` : "global"}</td>
                    <td>{r.priority}</td>
                    <td>{skillStateWords(r.state)}</td>
                    <td>{r.classification}</td>
                    <td>{r.activeDigest === r.digest ? "Active" : ""}</td>
                    <td>
                      <button type="button" onClick={() => void open({ kind: "rule", id: r.id, digest: r.digest })}>
                        Preview
                      </button>
                      {r.state === "pending" &&
                        ([true, false] as const).map((approve) => (
                          <button
                            key={String(approve)}
                            type="button"
                            className={approve ? "rules-approve" : "rules-deny"}
                            disabled={busy}
                            onClick={() =>
                              void act(`${approve ? "Approved" : "Denied"} ${r.id}`, () =>
                                reviewCatalogVersion("rule", r.id, r.digest, r.revision, approve),
                              )
                            }
                          >
                            {approve ? "Approve" : "Deny"}
                          </button>
                        ))}
                    </td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <h2>Installations</h2>
          {load.value.installations.length === 0 ? (
            <p id="installations-empty">Not installed into any agent tool.</p>
          ) : (
            <table className="records skills-installations">
              <thead>
                <tr>
                  <th scope="col">Skill</th>
                  <th scope="col">Tool</th>
                  <th scope="col">Machine</th>
                  <th scope="col">Folder</th>
                  <th scope="col">Version</th>
                  <th scope="col">State</th>
                </tr>
              </thead>
              <tbody>
                {load.value.installations.map((i) => (
                  <tr key={`${i.skillId}.${i.runtime}.${i.machine}.${i.targetPath}`}>
                    <td>{i.skillId}</td>
                    <td>{i.runtime}</td>
                    <td>{i.machine}</td>
                    <td>{i.targetPath}</td>
                    <td>{short(i.digest)}</td>
                    <td>{skillStateWords(i.state)}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          <h2>Receipts</h2>
          {load.value.receipts.length === 0 ? (
            <p id="receipts-empty">No receipts yet.</p>
          ) : (
            <ol className="skills-receipts">
              {load.value.receipts.map((r, n) => (
                <li key={n} data-kind={r.kind}>
                  {skillReceiptLine(r)}
                </li>
              ))}
            </ol>
          )}
        </>
      )}
    </section>
  );
}
