import { useState, type ReactNode } from "react";
import { TalixMark } from "../brand/TalixMark";
import { RECONNECT_REQUIRED_STATUS, repairOutcome, type WorkspaceRepairStatus } from "../bridge/commands";
import { AccountProblemScope } from "./accountNotice";
import { AREAS } from "./areas";
import { lazyPanels, lazyView } from "./lazyView";
import { NavigationProvider } from "./navigation";
import { StartupDetail } from "./StartupStatus";
import { SensitivityApprovals } from "./SensitivityApprovals";
import { WorkspaceOverview } from "./WorkspaceOverview";
import { useWorkspaceIfAny, WithWorkspace, WorkspaceProvider } from "./WorkspaceStore";
import { useLiveRepairStatus } from "./repairStatusLive";

// The first area is part of the start page; every other area's code is
// loaded the first time it is opened.
const AgentsArea = lazyView("Agents", () => import("./AgentsArea").then((m) => m.AgentsArea));
const TeamsArea = lazyView("Teams", () => import("./TeamsArea").then((m) => m.TeamsArea));
const MachinesArea = lazyView("Machines", () => import("./MachinesArea").then((m) => m.MachinesArea));
const ProjectsArea = lazyView("Projects", () => import("./ProjectsArea").then((m) => m.ProjectsArea));
const ProvidersArea = lazyPanels("Providers", [
  () => import("./ProviderSetupStep").then((m) => m.ProviderSetupStep),
  () => import("./LocalModelCard").then((m) => m.LocalModelCard),
  () => import("./ContextCompressionPanel").then((m) => m.ContextCompressionPanel),
]);
const MemoryArea = lazyView("Memory", () => import("./MemoryArea").then((m) => m.MemoryArea));
const RuvekArea = lazyView("Ruvek", () => import("./RuvekArea").then((m) => m.RuvekArea));
const VelmarrArea = lazyView("Velmarr", async () => {
  const [threads, backends, phone] = await Promise.all([
    import("./VelmarrThreads"),
    import("./VelmarrBackendsPanel"),
    import("./VelmarrPhoneConversations"),
  ]);
  return function VelmarrArea() {
    return (
      <>
        <threads.VelmarrThreads />
        <phone.VelmarrPhoneConversations />
        <WithWorkspace>
          {(document) => (
            <backends.VelmarrBackendsPanel
              machines={document.machines.flatMap((m) =>
                m.sshHost === null ? [] : [{ id: m.id, label: m.name, sshHost: m.sshHost }],
              )}
              accountRef={
                document.account.signedIn && document.account.accountId !== null
                  ? `account.${document.account.accountId}`
                  : null
              }
            />
          )}
        </WithWorkspace>
      </>
    );
  };
});
const PhoneLinkArea = lazyView("Phone link", () => import("./PhoneLinkArea").then((m) => m.PhoneLinkArea));
const ArtifactsArea = lazyView("Artifacts", () => import("./ArtifactsArea").then((m) => m.ArtifactsArea));
const SkillsArea = lazyView("Skills", () => import("./SkillsArea").then((m) => m.SkillsArea));
const KeyVaultArea = lazyView("Key vault", () => import("./KeyVaultArea").then((m) => m.KeyVaultArea));
const AdvancedArea = lazyPanels("Advanced", [
  () => import("./VoicePanel").then((m) => m.VoicePanel),
  () => import("./PelSettings").then((m) => m.PelSettings),
]);
const SchedulerArea = lazyView("Scheduler", () => import("./SchedulerArea").then((m) => m.SchedulerArea));
const SettingsArea = lazyPanels("Settings", [
  () => import("./SecondBrainConsent").then((m) => m.SecondBrainConsent),
  () => import("./UpdatesPanel").then((m) => m.UpdatesPanel),
  () => import("./CompanionPanel").then((m) => m.CompanionPanel),
  () => import("./RuntimeUsagePanel").then((m) => m.RuntimeUsagePanel),
  () => import("./VoiceSettings").then((m) => m.VoiceSettings),
  () => import("./WorkspaceResetPanel").then((m) => m.WorkspaceResetPanel),
]);
const AccountsArea = lazyPanels("Accounts", [
  () => import("./AccountSessionPanel").then((m) => m.AccountSessionPanel),
  () => import("./AccountArea").then((m) => m.AccountArea),
  () => import("./AccountStateSection").then((m) => m.AccountStateSection),
  () => import("./LocalUsersPanel").then((m) => m.LocalUsersPanel),
]);

// The areas whose work belongs to the signed-in account: each says once, at
// its top, when nobody usable is signed in.
// Every area but Accounts, which shows the account's state itself: an account
// that needs a new sign-in says so once at the top of each.
const ACCOUNT_AREAS: ReadonlySet<string> = new Set(AREAS.filter((a) => a.id !== "accounts").map((a) => a.id));

// The areas built so far. The others stay out of the sidebar until they are
// built (the README lists what the system does not do yet).
const AREA_VIEWS: Readonly<Record<string, () => ReactNode>> = {
  workspace: () => <WorkspaceOverview />,
  agents: () => <AgentsArea />,
  teams: () => <TeamsArea />,
  machines: () => <MachinesArea />,
  projects: () => <ProjectsArea />,
  providers: () => <ProvidersArea />,
  memory: () => <MemoryArea />,
  ruvek: () => <RuvekArea />,
  velmarr: () => <VelmarrArea />,
  scheduler: () => <SchedulerArea />,
  artifacts: () => <ArtifactsArea />,
  skills: () => <SkillsArea />,
  vault: () => <KeyVaultArea />,
  phone: () => <PhoneLinkArea />,
  settings: () => <SettingsArea />,
  advanced: () => <AdvancedArea />,
  accounts: () => <AccountsArea />,
};

/**
 * The main window's frame: navigation between the areas and the start-up
 * status line. It reads the workspace document once for all the areas.
 */
const SHOWN_AREAS = AREAS.filter((a) => AREA_VIEWS[a.id] !== undefined);

/**
 * The start-up status line. A sign-in the service would not renew is said
 * there too, so a "ready" line with its green mark never stands beside it.
 */
const RENEWAL_REFUSED_STATUS = "Your sign-in can no longer be renewed: sign in again under Accounts.";

function FrameStatus({ status, children }: { status: WorkspaceRepairStatus; children: ReactNode }) {
  const outcome = repairOutcome(status);
  const load = useWorkspaceIfAny()?.load;
  const renewalRefused = load?.state === "loaded" && load.document.account.status === RECONNECT_REQUIRED_STATUS;
  return (
    <footer className={`frame-status frame-status-${renewalRefused ? "attention" : outcome}`}>
      <span>
        {/* "Ready" would contradict the sign-in that needs renewing; any other start-up note stays. */}
        {renewalRefused && outcome === "ready" ? "" : status.message}
        {renewalRefused ? `${outcome === "ready" ? "" : " "}${RENEWAL_REFUSED_STATUS}` : ""}
      </span>
      {children}
    </footer>
  );
}

export function AppFrame({ status: started }: { status: WorkspaceRepairStatus }) {
  const status = useLiveRepairStatus(started);
  const [current, setCurrent] = useState(SHOWN_AREAS[0]!.id);
  const area = SHOWN_AREAS.find((a) => a.id === current) ?? SHOWN_AREAS[0]!;
  const view = AREA_VIEWS[area.id];
  return (
    <WorkspaceProvider>
      <NavigationProvider go={setCurrent}>
      <div className="frame">
        <nav className="frame-nav" aria-label="Areas">
          <div className="frame-brand">
            <TalixMark size={28} />
            <span>TALIX OS</span>
          </div>
          <ul>
            {SHOWN_AREAS.map((a) => (
              <li key={a.id}>
                <button
                  type="button"
                  id={`nav-${a.id}`}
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
          <SensitivityApprovals />
          {view !== undefined ? (
            ACCOUNT_AREAS.has(area.id) ? (
              <AccountProblemScope key={area.id} area={area.id}>
                {view()}
              </AccountProblemScope>
            ) : (
              view()
            )
          ) : (
            <p className="area-unbuilt">{area.label} is not built yet in this version of TALIX OS.</p>
          )}
        </main>
        <FrameStatus status={status}>
          {status.details.length > 0 && (
            <details>
              <summary>Start-up notes ({status.details.length})</summary>
              <ol>
                {status.details.map((detail, i) => (
                  <StartupDetail key={i} detail={detail} />
                ))}
              </ol>
            </details>
          )}
        </FrameStatus>
      </div>
      </NavigationProvider>
    </WorkspaceProvider>
  );
}
