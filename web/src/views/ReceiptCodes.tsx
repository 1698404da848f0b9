import type { Receipt } from "../bridge/commands";
import { receiptCodes } from "./receiptWords";

/** The receipt's codes as the core wrote them, folded under Details. */
export function ReceiptCodes({ receipt }: { receipt: Receipt }) {
  const codes = receiptCodes(receipt);
  if (codes.length === 0) return null;
  return (
    <details className="receipt-codes">
      <summary>Details</summary>
      <code>{codes.join(" · ")}</code>
    </details>
  );
}
