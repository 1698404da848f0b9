// The artifact store's content hash computed in the page, so an imported
// file's record reaches the core already carrying the hash the core checks:
// the SHA-256 of the canonical JSON of the record's mutable content (its
// identity, revision, owner, conflict state and times left out). Canonical
// JSON: no white space, object members by the unsigned byte order of their
// UTF-8 names, strings escaped only for '"', '\' and U+0000..U+001F.

export type JsonValue = null | boolean | number | string | readonly JsonValue[] | { readonly [key: string]: JsonValue };

const utf8 = new TextEncoder();

function compareUtf8(a: string, b: string): number {
  const x = utf8.encode(a);
  const y = utf8.encode(b);
  const n = Math.min(x.length, y.length);
  for (let i = 0; i < n; i += 1) if (x[i] !== y[i]) return x[i]! - y[i]!;
  return x.length - y.length;
}

/** The canonical text of a value; integers only (a fraction has no agreed form here). */
export function canonicalJson(value: JsonValue): string {
  if (value === null || typeof value === "boolean") return JSON.stringify(value);
  if (typeof value === "number") {
    if (!Number.isSafeInteger(value)) throw new Error("canonical JSON here takes integers only");
    return String(value);
  }
  // JSON.stringify escapes exactly '"', '\' and the control characters
  // (\b \t \n \f \r, else \u00xx in lower case), as the core does.
  if (typeof value === "string") return JSON.stringify(value);
  if (Array.isArray(value)) return `[${value.map((v) => canonicalJson(v)).join(",")}]`;
  const object = value as { readonly [key: string]: JsonValue };
  const keys = Object.keys(object).sort(compareUtf8);
  return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(object[k]!)}`).join(",")}}`;
}

export async function sha256Hex(bytes: Uint8Array | string): Promise<string> {
  const data = typeof bytes === "string" ? utf8.encode(bytes) : bytes;
  const digest = await crypto.subtle.digest("SHA-256", data as Uint8Array<ArrayBuffer>);
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("");
}

export interface ArtifactBlockInput {
  readonly blockId: string;
  readonly kind: string;
  readonly text: string;
  readonly checked: boolean;
  readonly attributes: { readonly [key: string]: string };
}

/** The members of an artifact record that its content hash covers. */
export interface ArtifactContent {
  readonly kind: string;
  readonly title: string;
  readonly projectId: string | null;
  readonly tags: readonly string[];
  readonly documentType: string | null;
  readonly blocks: readonly ArtifactBlockInput[];
  readonly provenance: {
    readonly sourceKind: string;
    readonly sourceId: string | null;
    readonly sourceMessageIds: readonly string[];
    readonly metadata: JsonValue;
  };
  readonly authoringAgentId: string | null;
  readonly localPath: string | null;
  readonly blobId: string | null;
  readonly tombstone: boolean;
}

export async function contentHashOf(record: ArtifactContent): Promise<string> {
  const material: JsonValue = {
    kind: record.kind,
    title: record.title,
    projectId: record.projectId,
    tags: [...record.tags],
    documentType: record.documentType,
    blocks: record.blocks.map((b) => ({
      blockId: b.blockId,
      kind: b.kind,
      text: b.text,
      checked: b.checked,
      attributes: { ...b.attributes },
    })),
    provenance: {
      sourceKind: record.provenance.sourceKind,
      sourceId: record.provenance.sourceId,
      sourceMessageIds: [...record.provenance.sourceMessageIds],
      metadata: record.provenance.metadata,
    },
    authoringAgentId: record.authoringAgentId,
    localPath: record.localPath,
    blobId: record.blobId,
    tombstone: record.tombstone,
  };
  return sha256Hex(canonicalJson(material));
}
