import { useState } from "react";
import { prepareHint, previewAccountTransfer, type InventoryRow, type TransferPreview } from "../bridge/accountTransfer";
import { errorSentence } from "../bridge/talix";

type Ask = { state: "idle" } | { state: "busy" } | { state: "answered"; preview: TransferPreview } | { state: "failed"; sentence: string };

/** The rows grouped by product, then category, in the order the core sent them. */
export function groupRows(rows: readonly InventoryRow[]): { product: string; categories: { category: string; rows: InventoryRow[] }[] }[] {
  const groups: { product: string; categories: { category: string; rows: InventoryRow[] }[] }[] = [];
  for (const row of rows) {
    let product = groups.find((g) => g.product === row.product);
    if (!product) {
      product = { product: row.product, categories: [] };
      groups.push(product);
    }
    let category = product.categories.find((c) => c.category === row.category);
    if (!category) {
      category = { category: row.category, rows: [] };
      product.categories.push(category);
    }
    category.rows.push(row);
  }
  return groups;
}

/**
 * Whether a table's rows would arrive in the destination: its disposition
 * carries them ("move"). Rows that are dropped, rebuilt (re-minted,
 * reissued, reconnected) or kept as history stay with the source.
 */
export function arrives(disposition: string): boolean {
  return disposition.split("/").includes("move");
}

/** The source's rows per product and category: those that would arrive, and those that stay behind. */
export function summarise(rows: readonly InventoryRow[]): {
  product: string;
  categories: { category: string; count: number; arriving: boolean }[];
}[] {
  return groupRows(rows)
    .map((product) => ({
      product: product.product,
      categories: product.categories.flatMap((c) =>
        [true, false]
          .map((arriving) => ({
            category: c.category,
            count: c.rows.filter((row) => arrives(row.disposition) === arriving).reduce((n, row) => n + row.sourceCount, 0),
            arriving,
          }))
          .filter((entry) => entry.count > 0),
      ),
    }))
    .filter((p) => p.categories.length > 0);
}

/**
 * Whether the preview counted source rows outside the signed-in user's own
 * workspace (a database whose label the destination does not own). A
 * transfer reads only that workspace, so those rows cannot move from here;
 * the core refuses prepare for the same reason. The profile registry row
 * counts profiles, which never move.
 */
export function sourceElsewhere(preview: TransferPreview): boolean {
  return preview.rows.some((row) => row.sourceCount > 0 && whereRowIs(preview, row) === "elsewhere");
}

/**
 * Where a counted row is: in the signed-in user's own workspace (a database
 * labelled with the destination), in another local user's, or in the
 * profile registry, which counts profiles rather than records.
 */
export function whereRowIs(preview: TransferPreview, row: InventoryRow): "here" | "elsewhere" | "registry" {
  if (row.database === "users/registry.json") return "registry";
  return row.database.startsWith(`${preview.to}:`) ? "here" : "elsewhere";
}

/**
 * "Move data from another account": what a transfer from a source account
 * into the signed-in one would cover, summed up first with the table of
 * every counted table behind Details. Reading it changes nothing; the
 * transfer itself is prepared on the command line, with the line to run.
 */
export function AccountTransferPreview({
  destination,
  destinationEmail = null,
}: {
  destination: string | null;
  destinationEmail?: string | null;
}) {
  const [source, setSource] = useState("");
  const [sourceLogin, setSourceLogin] = useState("");
  const [ask, setAsk] = useState<Ask>({ state: "idle" });

  const run = () => {
    if (destination === null) return;
    setAsk({ state: "busy" });
    previewAccountTransfer(source.trim(), destination).then(
      (preview) => setAsk({ state: "answered", preview }),
      (error: unknown) => setAsk({ state: "failed", sentence: errorSentence(error) }),
    );
  };

  const missing = ask.state === "answered" ? ask.preview.keyringPresence.filter((k) => !k.present) : [];
  const elsewhere = ask.state === "answered" && sourceElsewhere(ask.preview);
  return (
    <section className="account-transfer" aria-label="Move data from another account">
      <h2>Move data from another account</h2>
      <form
        onSubmit={(event) => {
          event.preventDefault();
          run();
        }}
      >
        <label>
          Source account
          <input
            id="account-transfer-source"
            value={source}
            placeholder="account.123"
            onChange={(event) => setSource(event.target.value)}
          />
        </label>
        <p className="account-transfer-destination">
          Destination:{" "}
          {destination === null ? (
            "sign in first"
          ) : (
            // The signed-in account by its e-mail; its reference is the one the command line takes.
            <span className="account-transfer-to" data-account-ref={destination}>
              {destinationEmail === null ? "this account" : `${destinationEmail} (this account)`}
            </span>
          )}
        </p>
        <button
          type="submit"
          id="account-transfer-preview"
          className="primary"
          disabled={destination === null || source.trim() === "" || ask.state === "busy"}
        >
          Preview
        </button>
      </form>
      {ask.state === "busy" && <p aria-busy="true">Reading the local databases…</p>}
      {ask.state === "failed" && (
        <p className="account-error account-transfer-error" role="alert">
          {ask.sentence}
        </p>
      )}
      {ask.state === "answered" && (
        <div className="account-transfer-result">
          {ask.preview.blocked && (
            <div className="account-transfer-blocked" role="alert">
              <p>Account data the transfer has no rule for blocks it:</p>
              <table>
                <thead>
                  <tr>
                    <th>Database</th>
                    <th>Table</th>
                    <th>Column</th>
                    <th>Source</th>
                    <th>Destination</th>
                    <th>Unowned</th>
                  </tr>
                </thead>
                <tbody>
                  {ask.preview.unknownBindings.map((b, i) => (
                    <tr key={i} className="account-transfer-unknown">
                      <td>{b.database}</td>
                      <td className="unknown-table">{b.table}</td>
                      <td>{b.column}</td>
                      <td>{b.sourceCount}</td>
                      <td>{b.destinationCount}</td>
                      <td>{b.unownedCount}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </div>
          )}
          <Summary preview={ask.preview} elsewhere={elsewhere} into={destinationEmail ?? "this account"} />
          <details className="account-transfer-details">
            <summary>Details: every table counted</summary>
            {groupRows(ask.preview.rows).map((product) => (
              <div key={product.product} className="account-transfer-product">
                <h3>{product.product}</h3>
                {product.categories.map((category) => (
                  <table key={category.category} className="account-transfer-category">
                    <caption>{category.category}</caption>
                    <thead>
                      <tr>
                        <th>Disposition</th>
                        <th>Database</th>
                        <th>Table</th>
                        <th>Binding column</th>
                        <th>Source</th>
                        <th>Destination</th>
                        <th>Unowned</th>
                        <th>Maximum revision</th>
                        <th>Names</th>
                      </tr>
                    </thead>
                    <tbody>
                      {category.rows.map((row, i) => (
                        <tr key={i} className="account-transfer-row" data-table={row.table}>
                          <td>{row.disposition}</td>
                          <td>{row.database}</td>
                          <td>{row.table}</td>
                          <td>{row.bindingColumn}</td>
                          <td className="source-count">{row.sourceCount}</td>
                          <td>{row.destinationCount}</td>
                          <td>{row.unownedCount}</td>
                          <td>{row.maxRevision ?? "—"}</td>
                          <td>{row.safeNames.join(", ")}</td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                ))}
              </div>
            ))}
          </details>
          {missing.length > 0 && (
            <div className="account-transfer-missing-secrets">
              <p>Keyring secrets missing for {missing.length} of the source account's entries:</p>
              <ul>
                {missing.map((k, i) => (
                  <li key={i}>
                    {k.database} · {k.table}
                  </li>
                ))}
              </ul>
            </div>
          )}
          <p className="account-transfer-hash">
            Fingerprint of what was counted <code title={ask.preview.previewHash}>{ask.preview.previewHash.slice(0, 12)}</code>
          </p>
          {elsewhere ? (
            <p className="account-transfer-elsewhere" role="alert">
              Rows of {ask.preview.from} are in another local user's workspace on this PC. A transfer moves only what is
              in this user's own workspace, and rows in another local user's workspace cannot be moved, so this transfer
              cannot be prepared. To keep using those rows, open that user from Users.
            </p>
          ) : ask.preview.planError !== null ? (
            <p className="account-error account-transfer-plan-error" role="alert">
              This transfer cannot be prepared: {ask.preview.planError}
            </p>
          ) : (
            !ask.preview.blocked &&
            summarise(ask.preview.rows).some((p) => p.categories.some((c) => c.arriving)) && (
              <NextStep from={ask.preview.from} destinationEmail={destinationEmail} login={sourceLogin} onLogin={setSourceLogin} />
            )
          )}
        </div>
      )}
    </section>
  );
}

function Summary({ preview, elsewhere, into }: { preview: TransferPreview; elsewhere: boolean; into: string }) {
  const found = summarise(preview.rows);
  if (found.length === 0) {
    return (
      <p className="account-transfer-summary account-transfer-empty">
        {preview.from} has no data on this computer, so there is nothing to move into {into}.
      </p>
    );
  }
  const part = (arriving: boolean) =>
    found
      .map((p) => ({ product: p.product, categories: p.categories.filter((c) => c.arriving === arriving) }))
      .filter((p) => p.categories.length > 0);
  const count = (products: ReturnType<typeof part>) => products.reduce((n, p) => n + p.categories.reduce((m, c) => m + c.count, 0), 0);
  const records = (n: number) => `${n} ${n === 1 ? "record" : "records"}`;
  const list = (products: ReturnType<typeof part>, className: string) => (
    <ul className={className}>
      {products.map((product) => (
        <li key={product.product} className="account-transfer-summary-product">
          <strong>{product.product}</strong>
          <ul>
            {product.categories.map((c) => (
              <li key={`${c.category}:${c.arriving}`} className="account-transfer-summary-category">
                {c.category}: {c.count}
              </li>
            ))}
          </ul>
        </li>
      ))}
    </ul>
  );
  if (elsewhere) {
    // Nothing of it can arrive: say what was found, each row counted where
    // it is, not what would come.
    const foundIn = (where: "here" | "elsewhere") =>
      summarise(preview.rows.filter((row) => whereRowIs(preview, row) === where)).map((p) => ({
        product: p.product,
        categories: p.categories.reduce<typeof p.categories>((all, c) => {
          const same = all.find((a) => a.category === c.category);
          return same ? all.map((a) => (a === same ? { ...a, count: a.count + c.count } : a)) : [...all, c];
        }, []),
      }));
    const here = foundIn("here");
    const there = foundIn("elsewhere");
    return (
      <div className="account-transfer-summary">
        <p className="account-transfer-found-elsewhere">
          {records(count(there))} of {preview.from} are in another local user's workspace:
        </p>
        {list(there, "account-transfer-found-elsewhere-list")}
        {here.length > 0 && (
          <>
            <p className="account-transfer-found-here">
              {records(count(here))} of {preview.from} are in this user's workspace:
            </p>
            {list(here, "account-transfer-found-here-list")}
          </>
        )}
      </div>
    );
  }
  const arriving = part(true);
  const staying = part(false);
  return (
    <div className="account-transfer-summary">
      {arriving.length > 0 ? (
        <>
          <p className="account-transfer-arriving">
            {records(count(arriving))} of {preview.from} would come into {into}:
          </p>
          {list(arriving, "account-transfer-arriving-list")}
        </>
      ) : (
        <p className="account-transfer-arriving">None of the records of {preview.from} would come into {into}.</p>
      )}
      {staying.length > 0 && (
        <details className="account-transfer-staying">
          <summary>
            {records(count(staying))} stay with {preview.from}: caches the destination rebuilds, and history
          </summary>
          {list(staying, "account-transfer-staying-list")}
        </details>
      )}
      {preview.staysWithSource !== null && <p className="account-transfer-stays">{preview.staysWithSource}</p>}
    </div>
  );
}

/** The command that prepares this transfer, complete once the source's sign-in name is typed. */
function NextStep({
  from,
  destinationEmail,
  login,
  onLogin,
}: {
  from: string;
  destinationEmail: string | null;
  login: string;
  onLogin: (value: string) => void;
}) {
  const trimmed = login.trim();
  const ready = trimmed !== "" && destinationEmail !== null;
  const line = ready ? prepareHint(from, trimmed, destinationEmail) : null;
  return (
    <div className="account-transfer-next">
      <p>
        To prepare this transfer, run the line below in a terminal while TALIX OS is open; it asks for the password
        when it runs.
      </p>
      <label>
        Sign-in name of {from}
        <input id="account-transfer-source-login" value={login} onChange={(event) => onLogin(event.target.value)} />
      </label>
      {destinationEmail === null && <p className="account-transfer-no-email">This account has no e-mail address to sign the transfer with.</p>}
      {line !== null ? (
        <p>
          <code className="account-transfer-hint">{line}</code>{" "}
          <button type="button" onClick={() => void navigator.clipboard?.writeText(line)}>
            Copy
          </button>
        </p>
      ) : (
        <p className="account-transfer-hint-waiting">Type the sign-in name of {from} to get the line to run.</p>
      )}
    </div>
  );
}
