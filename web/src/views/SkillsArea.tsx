import { useCallback, useEffect, useState } from "react";
import {
  previewCatalogVersion,
  readCatalogSnapshot,
  type CatalogPreview,
  type CatalogSnapshot,
  type SkillVersionRow,
} from "../bridge/skillsCatalog";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";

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

/**
 * A stored version as the owner reviews it: the manifest, what the agent
 * claimed (its review evidence) and every file as plain text. Nothing here
 * is run or rendered as markup.
 */
function PreviewDrawer({ shown, onClose }: { shown: Shown; onClose: () => void }) {
  const evidence = shown.state === "read" ? shown.value.manifest["reviewEvidence"] ?? null : null;
  return (
    <aside className="skills-preview" aria-label="Version preview" id="skills-preview">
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
          <h4>Manifest</h4>
          <pre className="skills-preview-manifest">{JSON.stringify(shown.value.manifest, null, 2)}</pre>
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
                  {p.id} <span className="skills-trust">{p.versions[0]!.trustState}</span>{" "}
                  <span className="skills-revision">revision {p.versions[0]!.revision}</span>
                </h3>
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
                        <td>{v.version}</td>
                        <td className="skills-state">{v.state}</td>
                        <td>{v.trustState}</td>
                        <td className="skills-active">{v.activeDigest === v.digest ? "Active" : ""}</td>
                        <td>{v.author}</td>
                        <td>{v.createdBy}</td>
                        <td>{v.fileCount}</td>
                        <td>{v.revision}</td>
                        <td>
                          <button type="button" onClick={() => void open({ kind: "skill", id: v.id, digest: v.digest })}>
                            Preview
                          </button>
                        </td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </section>
            ))
          )}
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
                    <td>{r.state}</td>
                    <td>{r.classification}</td>
                    <td>{r.activeDigest === r.digest ? "Active" : ""}</td>
                    <td>
                      <button type="button" onClick={() => void open({ kind: "rule", id: r.id, digest: r.digest })}>
                        Preview
                      </button>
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
                    <td>{i.state}</td>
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
                  <span className="skills-receipt-time">{r.createdAt}</span> {r.kind} · {r.id} · {r.detail}
                </li>
              ))}
            </ol>
          )}
        </>
      )}
      {shown !== null && <PreviewDrawer shown={shown} onClose={() => setShown(null)} />}
    </section>
  );
}
