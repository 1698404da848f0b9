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
 * "Move data from another account": what a transfer from a source account
 * into the signed-in one would cover. Reading it changes nothing; the
 * transfer itself is prepared on the command line.
 */
export function AccountTransferPreview({ destination }: { destination: string | null }) {
  const [source, setSource] = useState("");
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
          Destination: {destination === null ? "sign in first" : <span className="account-transfer-to">{destination}</span>}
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
            Preview <code title={ask.preview.previewHash}>{ask.preview.previewHash.slice(0, 12)}</code>
          </p>
          {!ask.preview.blocked && (
            <p className="account-transfer-next">
              To prepare this transfer, run <code className="account-transfer-hint">{prepareHint(ask.preview.from)}</code>{" "}
              <button type="button" onClick={() => void navigator.clipboard?.writeText(prepareHint(ask.preview.from))}>
                Copy
              </button>
            </p>
          )}
        </div>
      )}
    </section>
  );
}
