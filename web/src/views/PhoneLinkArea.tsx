import { useCallback, useEffect, useRef, useState } from "react";
import { readSyncSummary, type SyncSummary } from "../bridge/phoneLinkCommands";
import { errorSentence } from "../bridge/talix";
import { AgentVoicesPanel } from "./AgentVoicesPanel";
import { OndovaExportPanel } from "./OndovaExportPanel";
import { PhoneExportMembers } from "./PhoneExportMembers";
import { PhoneLegacyImport } from "./PhoneLegacyImport";
import { PhoneLinkListener } from "./PhoneLinkListener";
import { PhonePairingPanel } from "./PhonePairingPanel";
import { PhoneReadiness } from "./PhoneReadiness";
import { PhoneSyncPanel, type SummaryRead } from "./PhoneSyncPanel";
import { WithWorkspace } from "./WorkspaceStore";

// The sync summary is read again this often while the area is open, so what
// the phone pushes (a pairing, a sync, a gap) shows without the user asking.
export const SUMMARY_POLL_MS = 5000;

/**
 * The Phone link area: pairing and the paired phones, the sync with its
 * repairs, which agents the context export writes, the export itself, the
 * agents' voices, the earlier-format import, how a phone reaches this
 * desktop and the link's readiness. The area holds the sync summary that
 * several sections show; the newest summary wins.
 */
export function PhoneLinkArea() {
  const [summary, setSummary] = useState<SummaryRead>({ state: "reading" });
  const latest = useRef(0);
  const live = useRef(true);
  // Reads not answered yet: the poll sends none while one is out.
  const reading = useRef(0);

  const reread = useCallback(() => {
    const request = ++latest.current;
    ++reading.current;
    readSyncSummary()
      .then(
        (value) => live.current && request === latest.current && setSummary({ state: "read", summary: value }),
        (error: unknown) =>
          live.current && request === latest.current && setSummary({ state: "failed", sentence: errorSentence(error) }),
      )
      .finally(() => --reading.current);
  }, []);

  const replace = useCallback((value: SyncSummary) => {
    ++latest.current;
    setSummary({ state: "read", summary: value });
  }, []);

  useEffect(() => {
    live.current = true;
    reread();
    const timer = setInterval(() => reading.current === 0 && reread(), SUMMARY_POLL_MS);
    return () => {
      live.current = false;
      clearInterval(timer);
    };
  }, [reread]);

  return (
    <>
      <PhonePairingPanel onPairingChanged={reread} />
      <PhoneSyncPanel summary={summary} onSummary={replace} onReread={reread} />
      <PhoneExportMembers summary={summary} />
      <OndovaExportPanel />
      <WithWorkspace>
        {(workspace) => (
          <AgentVoicesPanel
            accountRef={
              workspace.account.signedIn && workspace.account.accountId !== null
                ? `account.${workspace.account.accountId}`
                : null
            }
            agents={workspace.agents.map((agent) => ({ id: agent.id, name: agent.name }))}
          />
        )}
      </WithWorkspace>
      <PhoneLegacyImport onSummary={replace} />
      <PhoneLinkListener />
      <PhoneReadiness />
    </>
  );
}
