import { useState, type ReactNode } from "react";
import { TalixMark } from "../brand/TalixMark";
import { repairOutcome, type WorkspaceRepairStatus } from "../bridge/commands";
import { AccountArea } from "./AccountArea";
import { AccountSessionPanel } from "./AccountSessionPanel";
import { AccountStateSection } from "./AccountStateSection";
import { AgentsArea } from "./AgentsArea";
import { ContextCompressionPanel } from "./ContextCompressionPanel";
import { LocalModelCard } from "./LocalModelCard";
import { AREAS } from "./areas";
import { MachinesArea } from "./MachinesArea";
import { MemoryArea } from "./MemoryArea";
import { NavigationProvider } from "./navigation";
import { PelSettings } from "./PelSettings";
import { PhoneLinkArea } from "./PhoneLinkArea";
import { ProjectsArea } from "./ProjectsArea";
import { ProviderSetupStep } from "./ProviderSetupStep";
import { RuvekArea } from "./RuvekArea";
import { TeamsArea } from "./TeamsArea";
import { VelmarrBackendsPanel } from "./VelmarrBackendsPanel";
import { VelmarrThreads } from "./VelmarrThreads";
import { VoicePanel } from "./VoicePanel";
import { WorkspaceOverview } from "./WorkspaceOverview";
import { WithWorkspace, WorkspaceProvider } from "./WorkspaceStore";

// The areas built so far. The others stay out of the sidebar until they are
// built (the README lists what the system does not do yet).
const AREA_VIEWS: Readonly<Record<string, () => ReactNode>> = {
  workspace: () => <WorkspaceOverview />,
  agents: () => <AgentsArea />,
  teams: () => <TeamsArea />,
  machines: () => <MachinesArea />,
  projects: () => <ProjectsArea />,
  providers: () => (
    <>
      <ProviderSetupStep />
      <LocalModelCard />
      <ContextCompressionPanel />
    </>
  ),
  memory: () => <MemoryArea />,
  ruvek: () => <RuvekArea />,
  velmarr: () => (
    <>
      <VelmarrThreads />
      <WithWorkspace>
        {(document) => (
          <VelmarrBackendsPanel
            machines={document.machines.flatMap((m) =>
              m.sshHost === null ? [] : [{ id: m.id, label: m.name, sshHost: m.sshHost }],
            )}
          />
        )}
      </WithWorkspace>
    </>
  ),
  phone: () => <PhoneLinkArea />,
  advanced: () => (
    <>
      <VoicePanel />
      <PelSettings />
    </>
  ),
  accounts: () => (
    <>
      <AccountSessionPanel />
      <AccountArea />
      <AccountStateSection />
    </>
  ),
};

/**
 * The main window's frame: navigation between the areas and the start-up
 * status line. It reads the workspace document once for all the areas.
 */
const SHOWN_AREAS = AREAS.filter((a) => AREA_VIEWS[a.id] !== undefined);

export function AppFrame({ status }: { status: WorkspaceRepairStatus }) {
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
          {view !== undefined ? (
            view()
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
      </NavigationProvider>
    </WorkspaceProvider>
  );
}
