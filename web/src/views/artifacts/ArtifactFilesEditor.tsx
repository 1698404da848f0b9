import { useState } from "react";
import { readWorkspaceFile, writeWorkspaceFile } from "../../bridge/artifacts";
import { errorSentence } from "../../bridge/talix";
import { ErrorLine } from "../errorLine";

const decoder = new TextDecoder();
const encoder = new TextEncoder();

/**
 * A text file of the account's files area: read it, edit it, save it. A save
 * goes through only over the content that was read (its hash is sent along),
 * so a change made on disk meanwhile is not overwritten.
 */
export function ArtifactFilesEditor() {
  const [path, setPath] = useState("");
  const [content, setContent] = useState("");
  const [expected, setExpected] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);

  const read = async () => {
    setRefusal(null);
    setStatus(null);
    try {
      const file = await readWorkspaceFile(path);
      setContent(decoder.decode(file.bytes));
      setExpected(file.contentHash);
      setStatus(`Read ${file.relativePath}`);
    } catch (error) {
      setRefusal(errorSentence(error));
    }
  };
  const save = async () => {
    setRefusal(null);
    setStatus(null);
    try {
      const hash = await writeWorkspaceFile(path, encoder.encode(content), expected);
      setExpected(hash);
      setStatus(`Saved ${path}`);
    } catch (error) {
      setRefusal(errorSentence(error));
    }
  };

  return (
    <section aria-label="Files">
      <h3>Files</h3>
      <label>
        Path in the account's files
        <input
          id="artifact-file-path"
          value={path}
          onChange={(e) => {
            setPath(e.currentTarget.value);
            setExpected(null);
          }}
        />
      </label>
      <button id="artifact-file-read" type="button" disabled={path.trim() === ""} onClick={() => void read()}>
        Read
      </button>
      <textarea id="artifact-file-content" value={content} onChange={(e) => setContent(e.currentTarget.value)} />
      <button id="artifact-file-save" type="button" disabled={path.trim() === ""} onClick={() => void save()}>
        Save
      </button>
      {status !== null && <p id="artifact-file-status">{status}</p>}
      {refusal !== null && <ErrorLine id="artifact-file-error" className="error" sentence={refusal} />}
    </section>
  );
}
