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

  const reread = useCallback(() => {
    const request = ++latest.current;
    readSyncSummary().then(
      (value) => live.current && request === latest.current && setSummary({ state: "read", summary: value }),
      (error: unknown) =>
        live.current && request === latest.current && setSummary({ state: "failed", sentence: errorSentence(error) }),
    );
  }, []);

  const replace = useCallback((value: SyncSummary) => {
    ++latest.current;
    setSummary({ state: "read", summary: value });
  }, []);

  useEffect(() => {
    live.current = true;
    reread();
    return () => {
      live.current = false;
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
