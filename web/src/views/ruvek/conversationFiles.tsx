// Saving a conversation to a file and bringing one back: Export opens a
// small menu (Markdown to read, JSON to import again, and whether to leave
// credentials out, on by default), asks for the file in the native save
// dialog, shows a progress bar while the core writes it and says how many
// credentials it left out;
// Import asks for a JSON export in the native open dialog, shows a progress
// bar of the messages written with a Stop button beside it, and opens the new
// conversation. A cancelled dialog does nothing; a stopped import keeps
// nothing, and says so.
import { useEffect, useRef, useState } from "react";
import {
  cancelRuvekConversationImport,
  exportFileName,
  exportRuvekConversation,
  importRuvekConversation,
  listenRuvekExportProgress,
  listenRuvekImportProgress,
  RUVEK_IMPORT_STOPPED,
  type RuvekConversationExport,
  type RuvekConversationSummary,
} from "../../bridge/ruvek";
import { errorSentence, invoke } from "../../bridge/talix";
import { ActionStatus, useAction } from "./action";

type Format = "markdown" | "json";

const FILTERS: Record<Format, { name: string; extensions: string[] }> = {
  markdown: { name: "Markdown", extensions: ["md"] },
  json: { name: "Conversation export (JSON)", extensions: ["json"] },
};

async function chosen(name: "shell:dialog.save" | "shell:dialog.open", args: Record<string, unknown>): Promise<string | null> {
  const path = await invoke(name, args);
  return typeof path === "string" && path !== "" ? path : null;
}

// What the export did with the credentials the conversation holds.
function exportedNote(done: RuvekConversationExport | null): string {
  if (done === null) return "Exported.";
  if (!done.credentialsLeftOut) return "Exported, with credentials as typed.";
  if (done.credentialsReplaced === 0) return "Exported. No credentials were found to leave out.";
  const count = done.credentialsReplaced === 1 ? "1 credential was" : `${done.credentialsReplaced} credentials were`;
  return `Exported. ${count} replaced by [redacted].`;
}

// Without a measure until the core has counted what it writes.
function FileProgress({ id, label, progress }: { id: string; label: string; progress: { written: number; total: number } }) {
  return (
    <progress
      id={id}
      aria-label={label}
      max={progress.total > 0 ? progress.total : undefined}
      value={progress.total > 0 ? progress.written : undefined}
    />
  );
}

export function ExportMenu({ conversation }: { conversation: RuvekConversationSummary }) {
  const [open, setOpen] = useState(false);
  const [leaveOut, setLeaveOut] = useState(true);
  const [progress, setProgress] = useState<{ written: number; total: number } | null>(null);
  const exporting = useAction();
  const first = useRef<HTMLButtonElement | null>(null);
  const id = conversation.conversationId;
  useEffect(() => {
    if (open) first.current?.focus();
  }, [open]);
  useEffect(
    () =>
      listenRuvekExportProgress((p) => {
        if (p.conversationId === id) setProgress({ written: p.written, total: p.total });
      }),
    [id],
  );
  const start = (format: Format) => {
    setOpen(false);
    exporting.run(
      async () => {
        const path = await chosen("shell:dialog.save", {
          title: format === "json" ? "Export conversation as JSON" : "Export conversation as Markdown",
          defaultName: exportFileName(conversation.title, format),
          filters: [FILTERS[format]],
        });
        if (path === null) return null;
        setProgress({ written: 0, total: 0 });
        try {
          return await exportRuvekConversation(id, format, path, leaveOut);
        } finally {
          setProgress(null);
        }
      },
      undefined,
      exportedNote,
    );
  };
  return (
    <div
      className="ruvek-export"
      onKeyDown={(event) => {
        if (event.key === "Escape" && open) {
          event.preventDefault();
          event.stopPropagation();
          setOpen(false);
        }
      }}
    >
      <button
        type="button"
        id="ruvek-title-export"
        className="ruvek-export-button"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={exporting.busy}
        onClick={() => setOpen((now) => !now)}
      >
        Export
      </button>
      {open && (
        <div role="menu" className="ruvek-export-menu" aria-label="Export conversation">
          <button type="button" role="menuitem" id="ruvek-export-markdown" ref={first} onClick={() => start("markdown")}>
            As Markdown…
          </button>
          <button type="button" role="menuitem" id="ruvek-export-json" onClick={() => start("json")}>
            As JSON (to import again)…
          </button>
          <label className="ruvek-export-option">
            <input
              type="checkbox"
              id="ruvek-export-leave-out"
              checked={leaveOut}
              onChange={(event) => setLeaveOut(event.target.checked)}
            />
            Leave out credentials
          </label>
        </div>
      )}
      {progress !== null && <FileProgress id="ruvek-export-progress" label="Export progress" progress={progress} />}
      {exporting.progress.state !== "idle" && <ActionStatus id="ruvek-export" progress={exporting.progress} />}
    </div>
  );
}

let importCount = 0;

// A name for one import, which its progress events carry and Stop names.
function newImportId(): string {
  importCount += 1;
  return `import-${Date.now().toString(36)}-${importCount}`;
}

const STOPPED = "stopped" as const;

export function ImportButton({ onImported }: { onImported: (summary: RuvekConversationSummary) => void }) {
  const importing = useAction();
  // The import under way once its file was chosen, and how far it is.
  const [running, setRunning] = useState<{ importId: string; written: number; total: number } | null>(null);
  const [stopping, setStopping] = useState(false);
  const importId = running?.importId ?? null;
  useEffect(() => {
    if (importId === null) return undefined;
    return listenRuvekImportProgress((p) => {
      if (p.importId === importId)
        setRunning((now) => (now === null || now.importId !== p.importId ? now : { ...now, written: p.written, total: p.total }));
    });
  }, [importId]);
  const stop = () => {
    if (importId === null || stopping) return;
    setStopping(true);
    // The answer is the import's own: it ends with the sentence the core
    // gives a stopped import.
    void cancelRuvekConversationImport(importId).catch(() => setStopping(false));
  };
  return (
    <div className="ruvek-import">
      <button
        type="button"
        id="ruvek-import"
        disabled={importing.busy}
        onClick={() =>
          importing.run(
            async () => {
              const path = await chosen("shell:dialog.open", {
                title: "Import a conversation",
                filters: [FILTERS.json],
              });
              if (path === null) return null;
              const id = newImportId();
              setStopping(false);
              setRunning({ importId: id, written: 0, total: 0 });
              try {
                return await importRuvekConversation(path, id);
              } catch (error) {
                if (errorSentence(error) === RUVEK_IMPORT_STOPPED) return STOPPED;
                throw error;
              } finally {
                setRunning(null);
              }
            },
            (summary) => {
              if (summary !== null && summary !== STOPPED) onImported(summary);
            },
            (summary) => (summary === STOPPED ? RUVEK_IMPORT_STOPPED : "Imported."),
          )
        }
      >
        Import conversation…
      </button>
      {running !== null && (
        <>
          <FileProgress id="ruvek-import-progress" label="Import progress" progress={running} />
          <button type="button" id="ruvek-import-stop" disabled={stopping} onClick={stop}>
            Stop
          </button>
        </>
      )}
      {importing.progress.state !== "idle" && <ActionStatus id="ruvek-import" progress={importing.progress} />}
    </div>
  );
}
