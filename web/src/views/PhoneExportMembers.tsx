import { useEffect, useState } from "react";
import {
  pairMember,
  readMemberSelection,
  unpairMember,
  type ImportedAgent,
  type MemberSelection,
} from "../bridge/phoneLinkCommands";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import type { SummaryRead } from "./PhoneSyncPanel";

type Selection = { state: "reading" } | { state: "read"; value: MemberSelection } | { state: "failed"; sentence: string };

/**
 * Which of the phone's agents the context export writes: all of them until
 * the first change, then only the selected ones. Each agent has a switch;
 * turning it on pairs the agent for the export, turning it off unpairs it.
 */
export function PhoneExportMembers({ summary }: { summary: SummaryRead }) {
  const agents = summary.state === "read" ? summary.summary.importedAgents : null;
  const [selection, setSelection] = useState<Selection>({ state: "reading" });
  const [pending, setPending] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    readMemberSelection().then(
      (value) => live && setSelection({ state: "read", value }),
      (e: unknown) => live && setSelection({ state: "failed", sentence: errorSentence(e) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const toggle = (agent: ImportedAgent, on: boolean) => {
    setPending(agent.id);
    setError(null);
    (on ? pairMember(agent.id) : unpairMember(agent.id)).then(
      (value) => {
        setSelection({ state: "read", value });
        setPending(null);
      },
      (e: unknown) => {
        setError(errorSentence(e));
        setPending(null);
      },
    );
  };

  return (
    <section className="phone-export-members" aria-labelledby="phone-export-members-title">
      <h2 id="phone-export-members-title">Agents in the export</h2>
      {selection.state === "reading" && <p>Reading the export selection…</p>}
      {selection.state === "failed" && (
        <ErrorLine className="phone-members-error" id="phone-members-read-error" sentence={selection.sentence} />
      )}
      {selection.state === "read" && (
        <>
          <p id="phone-members-scope" className="badge" data-scoped={selection.value.scoped}>
            {selection.value.scoped ? "Selected agents only" : "All agents"}
          </p>
          {summary.state === "failed" ? (
            <p id="phone-members-unknown">The phone's agents are listed once the sync state can be read.</p>
          ) : agents === null ? (
            <p>Reading the phone's agents…</p>
          ) : agents.length === 0 ? (
            <p id="phone-members-none">No agents have come from the phone yet.</p>
          ) : (
            <ul className="phone-members" id="phone-members">
              {agents.map((agent) => {
                const included = !selection.value.scoped || selection.value.includedMemberIds.includes(agent.id);
                return (
                  <li key={agent.id} className="phone-member">
                    <label>
                      <input
                        type="checkbox"
                        className="phone-member-toggle"
                        data-agent-id={agent.id}
                        checked={included}
                        disabled={pending !== null}
                        aria-busy={pending === agent.id}
                        onChange={(e) => toggle(agent, e.target.checked)}
                      />{" "}
                      <span className="phone-member-name">{agent.name}</span>
                    </label>
                  </li>
                );
              })}
            </ul>
          )}
        </>
      )}
      {error !== null && <ErrorLine className="phone-members-error" id="phone-members-error" sentence={error} />}
    </section>
  );
}
