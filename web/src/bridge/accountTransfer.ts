// The read-only preview of a transfer from another account into the
// signed-in one: what every database under the local profiles holds for
// each account, the bindings the transfer has no rule for (which block it)
// and the keyring entries the source's vault rows point to.
import { flag, integer, list, optionalText, record, ShapeError, text, textItem } from "./shape";
import { invoke } from "./talix";

export interface InventoryRow {
  readonly product: string;
  readonly category: string;
  readonly disposition: string;
  readonly database: string;
  readonly table: string;
  readonly bindingColumn: string;
  readonly sourceCount: number;
  readonly destinationCount: number;
  readonly unownedCount: number;
  readonly maxRevision: string | null;
  readonly payloadHash: string | null;
  readonly safeNames: readonly string[];
}

export interface UnknownBinding {
  readonly database: string;
  readonly table: string;
  readonly column: string;
  readonly sourceCount: number;
  readonly destinationCount: number;
  readonly unownedCount: number;
  readonly maxRevision: string | null;
}

export interface KeyringPresence {
  readonly database: string;
  readonly table: string;
  readonly present: boolean;
}

export interface TransferPreview {
  readonly from: string;
  readonly to: string;
  readonly rows: readonly InventoryRow[];
  readonly unknownBindings: readonly UnknownBinding[];
  readonly keyringPresence: readonly KeyringPresence[];
  readonly blocked: boolean;
  readonly previewHash: string;
  /** The sentence prepare would refuse this transfer with, or null when it would go ahead. */
  readonly planError: string | null;
  /** What stays with the source account whatever the transfer moves, when the source has such rows. */
  readonly staysWithSource: string | null;
}

export const MALFORMED_PREVIEW_SENTENCE = "The core sent a transfer preview this window cannot read.";

function parseRow(value: unknown, where: string): InventoryRow {
  const o = record(value, where);
  return {
    product: text(o, "product", where),
    category: text(o, "category", where),
    disposition: text(o, "disposition", where),
    database: text(o, "database", where),
    table: text(o, "table", where),
    bindingColumn: text(o, "bindingColumn", where),
    sourceCount: integer(o, "sourceCount", where),
    destinationCount: integer(o, "destinationCount", where),
    unownedCount: integer(o, "unownedCount", where),
    maxRevision: optionalText(o, "maxRevision", where),
    payloadHash: optionalText(o, "payloadHash", where),
    safeNames: list(o, "safeNames", where, textItem),
  };
}

function parseBinding(value: unknown, where: string): UnknownBinding {
  const o = record(value, where);
  return {
    database: text(o, "database", where),
    table: text(o, "table", where),
    column: text(o, "column", where),
    sourceCount: integer(o, "sourceCount", where),
    destinationCount: integer(o, "destinationCount", where),
    unownedCount: integer(o, "unownedCount", where),
    maxRevision: optionalText(o, "maxRevision", where),
  };
}

function parsePresence(value: unknown, where: string): KeyringPresence {
  const o = record(value, where);
  return { database: text(o, "database", where), table: text(o, "table", where), present: flag(o, "present", where) };
}

export function parseTransferPreview(value: unknown): TransferPreview {
  const where = "preview";
  try {
    const o = record(value, where);
    return {
      from: text(o, "from", where),
      to: text(o, "to", where),
      rows: list(o, "rows", where, parseRow),
      unknownBindings: list(o, "unknownBindings", where, parseBinding),
      keyringPresence: list(o, "keyringPresence", where, parsePresence),
      blocked: flag(o, "blocked", where),
      previewHash: text(o, "previewHash", where),
      planError: optionalText(o, "planError", where),
      staysWithSource: optionalText(o, "staysWithSource", where),
    };
  } catch (error) {
    if (error instanceof ShapeError) throw new Error(MALFORMED_PREVIEW_SENTENCE);
    throw error;
  }
}

export async function previewAccountTransfer(from: string, to: string): Promise<TransferPreview> {
  return parseTransferPreview(await invoke("account_transfer_preview", { from, to }));
}

/** `value` as one shell word, whatever it holds. */
export function shellWord(value: string): string {
  return /^[A-Za-z0-9._@+=:,/-]+$/.test(value) ? value : `'${value.replace(/'/g, "'\\''")}'`;
}

/**
 * The command line that prepares the transfer this preview describes, with
 * every option it needs; the password is asked for when it runs.
 */
export function prepareHint(from: string, sourceLogin: string, destinationEmail: string): string {
  return `talix accounts transfer prepare --from ${shellWord(from)} --source-login ${shellWord(sourceLogin)} --destination-email ${shellWord(destinationEmail)}`;
}
