import { useState } from "react";
import { TalixMark } from "../brand/TalixMark";
import { repairOutcome, type WorkspaceRepairStatus } from "../bridge/commands";
import { AccountArea } from "./AccountArea";
import { AREAS } from "./areas";

/** The main window's frame: navigation between the areas and the start-up status line. */
export function AppFrame({ status }: { status: WorkspaceRepairStatus }) {
  const [current, setCurrent] = useState(AREAS[0]!.id);
  const area = AREAS.find((a) => a.id === current) ?? AREAS[0]!;
  return (
    <div className="frame">
      <nav className="frame-nav" aria-label="Areas">
        <div className="frame-brand">
          <TalixMark size={28} />
          <span>TALIX OS</span>
        </div>
        <ul>
          {AREAS.map((a) => (
            <li key={a.id}>
              <button
                type="button"
                aria-current={a.id === current ? "page" : undefined}
                onClick={() => setCurrent(a.id)}
              >
                {a.label}
              </button>
            </li>
          ))}
        </ul>
      </nav>
      <main className="frame-main" aria-labelledby="area-title">
        <h1 id="area-title">{area.label}</h1>
        <p className="area-purpose">{area.purpose}</p>
        {area.id === "accounts" ? (
          <AccountArea />
        ) : (
          <p className="area-unbuilt">{area.label} is not built yet in this version of TALIX OS.</p>
        )}
      </main>
      <footer className={`frame-status frame-status-${repairOutcome(status)}`}>
        <span>{status.message}</span>
        {status.details.length > 0 && (
          <details>
            <summary>Start-up notes ({status.details.length})</summary>
            <ol>
              {status.details.map((detail, i) => (
                <li key={i}>{detail}</li>
              ))}
            </ol>
          </details>
        )}
      </footer>
    </div>
  );
}
