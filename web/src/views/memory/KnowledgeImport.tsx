// The knowledge folder import of the memory area: the user names a folder
// (typed, or picked in the desktop's chooser), the core walks it and files
// its Markdown as Default Wiki sources and its other known files as assets,
// and the view shows the report: counters, conflict paths and every entry
// left out with its reason, credential findings marked. The import runs on
// the core's command worker, so the window stays usable while it lasts; one
// import at a time. Every path and reason is shown as text.
import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import { bootstrapWorkspace, type AppState } from "../../bridge/commands";
import {
  KNOWLEDGE_IMPORT_ACCOUNT_CHANGED,
  believedAccountRef,
  chooseKnowledgeFolder,
  importEarlierSkippedNotes,
  importKnowledgeFolder,
  isCredentialFinding,
  readEarlierImportSkips,
  type EarlierImportSkip,
  type KnowledgeImportReport,
} from "../../bridge/knowledgeImport";
import { errorSentence } from "../../bridge/talix";
import { TextField } from "../fields";
import { useWorkspace } from "../WorkspaceStore";
import { ErrorLine } from "../errorLine";

type Step =
  | { readonly state: "idle" }
  | { readonly state: "choosing" }
  | { readonly state: "importing"; readonly path: string }
  | { readonly state: "refreshing" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "done"; readonly report: KnowledgeImportReport };

const COUNTERS: ReadonlyArray<readonly [keyof KnowledgeImportReport, string]> = [
  ["imported", "Wiki sources created"],
  ["updated", "Wiki sources updated"],
  ["unchanged", "Wiki sources unchanged"],
  ["preserved", "Wiki sources kept as they were"],
  ["conflicts", "Conflicts"],
  ["assetsImported", "Assets filed"],
  ["assetsPreserved", "Assets already filed"],
  ["assetBytes", "Asset bytes"],
  ["skippedOverflow", "Left out, not listed"],
];

export const NEED_ACCOUNT_SENTENCE = "Sign in to import a knowledge folder into your memory.";

function Report({ report }: { report: KnowledgeImportReport }) {
  const credentials = report.skipped.filter(isCredentialFinding).length;
  return (
    <div className="knowledge-import-report" id="knowledge-import-report">
      <p className="knowledge-import-root">
        Imported from <span id="knowledge-import-source-root">{report.sourceRoot}</span>
      </p>
      <dl className="facts vault-status" id="knowledge-import-counts">
        {COUNTERS.map(([key, label]) => (
          <div key={key} className="knowledge-import-count">
            <dt>{label}</dt>
            <dd id={`knowledge-import-count-${key}`}>{String(report[key])}</dd>
          </div>
        ))}
      </dl>
      {report.conflicts > 0 && (
        <div className="knowledge-import-conflicts">
          <h3 id="knowledge-import-conflicts-title">Conflicts</h3>
          <p>These wiki sources were changed since an earlier import and were left as they are.</p>
          <ul id="knowledge-import-conflicts" aria-labelledby="knowledge-import-conflicts-title">
            {report.conflictPaths.map((path, i) => (
              <li key={`${i}-${path}`} className="conflict-path">
                {path}
              </li>
            ))}
          </ul>
          {report.conflicts > report.conflictPaths.length && (
            <p className="conflicts-more">{report.conflicts - report.conflictPaths.length} more not listed.</p>
          )}
        </div>
      )}
      <h3 id="knowledge-import-skipped-title">Left out</h3>
      {credentials > 0 && (
        <p className="knowledge-import-credentials" id="knowledge-import-credentials" role="alert">
          {credentials === 1
            ? "1 file is named like a credential or holds one and was not imported."
            : `${credentials} files are named like credentials or hold them and were not imported.`}{" "}
          Check that this folder is one you meant to share with your memory.
        </p>
      )}
      {report.skipped.length === 0 ? (
        <p className="knowledge-import-skipped-none">Nothing was left out.</p>
      ) : (
        <table className="records" id="knowledge-import-skipped" aria-labelledby="knowledge-import-skipped-title">
          <thead>
            <tr>
              <th scope="col">Path</th>
              <th scope="col">Reason</th>
            </tr>
          </thead>
          <tbody>
            {report.skipped.map((entry, i) => {
              const credential = isCredentialFinding(entry);
              return (
                <tr
                  key={`${i}-${entry.relativePath}`}
                  className={credential ? "skipped-entry skipped-credential" : "skipped-entry"}
                  data-relative-path={entry.relativePath}
                >
                  <td className="skipped-path">{entry.relativePath}</td>
                  <td className="skipped-reason">
                    {credential && <strong className="credential-badge">Possible secret: </strong>}
                    {entry.reason}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
      {report.skippedOverflow > 0 && (
        <p className="knowledge-import-overflow" id="knowledge-import-overflow">
          {report.skippedOverflow} more entries were left out and are not listed.
        </p>
      )}
    </div>
  );
}

/** The line of one folder an earlier version left notes out of. */
export function earlierSkipSentence(skip: EarlierImportSkip): string {
  // A folder that was gone when the notes were counted has no count.
  const said =
    skip.notes === null
      ? `Notes from ${skip.sourceRoot} may not all have been imported by an earlier version`
      : skip.notes === 1
        ? `1 note from ${skip.sourceRoot} was not imported by an earlier version`
        : `${skip.notes} notes from ${skip.sourceRoot} were not imported by an earlier version`;
  return skip.present ? `${said}.` : `${said}, and the folder is no longer there.`;
}

/** The import of a chosen folder for the account the document says is signed in. */
export function KnowledgeImport({ document, onImported }: { document: AppState; onImported?: () => void }) {
  const { issue } = useWorkspace();
  const [path, setPath] = useState("");
  const [step, setStep] = useState<Step>({ state: "idle" });
  // One command at a time: a second start while one is pending is ignored.
  const running = useRef(false);
  const accountRef = believedAccountRef(document.account);
  const busy = step.state === "choosing" || step.state === "importing" || step.state === "refreshing";
  // Folders an earlier version left notes out of, of the account signed in.
  const [earlier, setEarlier] = useState<readonly EarlierImportSkip[]>([]);

  useEffect(() => {
    setEarlier([]);
    if (accountRef === null) return;
    let current = true;
    readEarlierImportSkips().then(
      (found) => {
        if (current && found.accountRef === accountRef) setEarlier(found.folders);
      },
      // Only an offer: a read that fails shows none, and the next opening asks again.
      () => {},
    );
    return () => {
      current = false;
    };
  }, [accountRef]);

  const imported = (report: KnowledgeImportReport, offered?: string) => {
    setStep({ state: "done", report });
    // The folder's notes are in now: its line goes.
    setEarlier((folders) => folders.filter((f) => f.sourceRoot !== report.sourceRoot && f.sourceRoot !== offered));
    // The wiki and the graph beside this view show what was filed.
    onImported?.();
  };

  const guarded = useCallback(<T,>(pending: Step, command: () => Promise<T>, onDone: (value: T) => void) => {
    if (running.current) return;
    running.current = true;
    setStep(pending);
    command().then(
      (value) => {
        running.current = false;
        onDone(value);
      },
      (error: unknown) => {
        running.current = false;
        setStep({ state: "failed", sentence: errorSentence(error) });
      },
    );
  }, []);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    const folder = path.trim();
    if (accountRef === null || folder === "") return;
    guarded({ state: "importing", path: folder }, () => importKnowledgeFolder(accountRef, folder), (report) =>
      imported(report),
    );
  };

  // The folder itself when it is there; else the user picks where it is now.
  const importEarlier = (skip: EarlierImportSkip) => {
    if (accountRef === null) return;
    const run = (folder: string) =>
      guarded(
        { state: "importing", path: folder },
        () => importEarlierSkippedNotes(accountRef, skip.sourceRoot, folder),
        (report) => imported(report, skip.sourceRoot),
      );
    if (skip.present) {
      run(skip.sourceRoot);
      return;
    }
    guarded({ state: "choosing" }, chooseKnowledgeFolder, (chosen) => {
      setStep({ state: "idle" });
      if (chosen !== null) run(chosen);
    });
  };

  const choose = () =>
    guarded({ state: "choosing" }, chooseKnowledgeFolder, (chosen) => {
      if (chosen !== null) setPath(chosen);
      setStep({ state: "idle" });
    });

  // The account changed behind the view: read the document again so the
  // next import names the account that is signed in now.
  const refresh = () => {
    const deliver = issue();
    guarded({ state: "refreshing" }, bootstrapWorkspace, (fresh) => {
      deliver(fresh);
      setStep({ state: "idle" });
    });
  };

  return (
    <form
      id="knowledge-import-form"
      className="record-form knowledge-import"
      aria-labelledby="knowledge-import-title"
      onSubmit={submit}
      noValidate
    >
      <h2 id="knowledge-import-title">Import a knowledge folder</h2>
      <p className="knowledge-import-about">
        Markdown notes become sources of your Default Wiki; images, documents and other known files are filed as
        assets. Archives are never unpacked, and files named like credentials are left out.
      </p>
      {accountRef === null && <p className="knowledge-import-need-account">{NEED_ACCOUNT_SENTENCE}</p>}
      {accountRef !== null &&
        earlier.map((skip) => (
          <p key={skip.sourceRoot} className="knowledge-import-earlier" data-source-root={skip.sourceRoot}>
            <span className="knowledge-import-earlier-sentence">{earlierSkipSentence(skip)}</span>{" "}
            <button type="button" className="knowledge-import-earlier-run" disabled={busy} onClick={() => importEarlier(skip)}>
              {skip.present ? "Import them" : "Choose the folder…"}
            </button>
          </p>
        ))}
      <TextField
        id="knowledge-import-path"
        label="Folder"
        value={path}
        onChange={setPath}
        disabled={busy}
        hint="The full path of a folder on this computer, for example an Obsidian vault."
      />
      <div className="form-actions">
        <button type="button" id="knowledge-import-choose" disabled={busy} onClick={choose}>
          Choose folder…
        </button>
        <button
          type="submit"
          id="knowledge-import-run"
          className="primary"
          disabled={busy || accountRef === null || path.trim() === ""}
        >
          Import folder
        </button>
      </div>
      {step.state === "importing" && (
        <p className="form-progress" id="knowledge-import-progress" role="status" aria-busy="true">
          <progress aria-label="Importing" /> Importing {step.path}… A large folder takes a while; you can keep using
          TALIX OS meanwhile.
        </p>
      )}
      {step.state === "refreshing" && (
        <p className="form-progress" aria-busy="true">
          Reading the signed-in account again…
        </p>
      )}
      {step.state === "failed" && (
        <div className="knowledge-import-failed">
          <ErrorLine className="form-error" id="knowledge-import-error" sentence={step.sentence} />
          {step.sentence === KNOWLEDGE_IMPORT_ACCOUNT_CHANGED && (
            <button type="button" id="knowledge-import-refresh" onClick={refresh}>
              Refresh
            </button>
          )}
        </div>
      )}
      {step.state === "done" && <Report report={step.report} />}
    </form>
  );
}
