import { useCallback, useEffect, useRef, useState } from "react";
import { readSyncSummary, type SyncSummary } from "../bridge/phoneLinkCommands";
import { errorSentence } from "../bridge/talix";
import { intentOf } from "../bridge/vault";
import { AgentVoicesPanel } from "./AgentVoicesPanel";
import { OndovaExportPanel } from "./OndovaExportPanel";
import { PhoneExportMembers } from "./PhoneExportMembers";
import { PhoneLegacyImport } from "./PhoneLegacyImport";
import { PhoneLinkListener } from "./PhoneLinkListener";
import { PhoneMessages } from "./PhoneMessages";
import { PhonePairingPanel } from "./PhonePairingPanel";
import { PhoneReadiness } from "./PhoneReadiness";
import { PhoneSyncPanel, type SummaryRead } from "./PhoneSyncPanel";
import { PhoneVaultHeldBack } from "./PhoneVaultHeldBack";
import { WithWorkspace } from "./WorkspaceStore";

// While a phone is paired or a pairing is under way the sync summary is read
// again this often, so what the phone does (a pairing, a sync, a gap) shows
// without the user asking. Each read runs the workspace's start-up steps, so
// nothing is read while no phone is involved.
export const SUMMARY_POLL_MS = 10000;

/**
 * The Phone link area: pairing and the paired phones, the sync with its
 * repairs, the vault keys the sync holds back, the phone's conversations, which agents the context export writes, the export itself, the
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
    return () => {
      live.current = false;
    };
  }, [reread]);

  // Each summary read also reads again which vault keys the sync holds back.
  const [generation, setGeneration] = useState(0);
  useEffect(() => setGeneration((g) => g + 1), [summary]);

  const following = summary.state === "read" && summary.summary.pairingStatus !== "ready_to_pair";
  useEffect(() => {
    if (!following) return;
    const timer = setInterval(() => reading.current === 0 && reread(), SUMMARY_POLL_MS);
    return () => clearInterval(timer);
  }, [following, reread]);

  return (
    <>
      <PhonePairingPanel onPairingChanged={reread} />
      <PhoneSyncPanel summary={summary} onSummary={replace} onReread={reread} />
      <WithWorkspace>
        {(workspace) => {
          const intent = intentOf(workspace.account.accountId, workspace.account.authorityRevision);
          return intent === null ? null : <PhoneVaultHeldBack intent={intent} generation={generation} />;
        }}
      </WithWorkspace>
      <WithWorkspace>
        {(workspace) => (
          <PhoneMessages
            phonePaired={summary.state !== "read" || summary.summary.pairingStatus !== "ready_to_pair"}
            accountRef={
              workspace.account.signedIn && workspace.account.accountId !== null
                ? `account.${workspace.account.accountId}`
                : null
            }
          />
        )}
      </WithWorkspace>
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
