// What runs on this computer: the host, the OS, the discovery summary and
// each declared service with its units, endpoints, evidence and dashboards.
// The core keeps the latest discovery; Refresh asks it to probe again.
import { useEffect, useState } from "react";
import { discoverLocalMachine, type LocalMachineDiscovery, type LocalService } from "../bridge/machines";
import { errorSentence } from "../bridge/talix";

type Load =
  | { readonly state: "loading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "loaded"; readonly discovery: LocalMachineDiscovery };

function ServiceCard({ service, discovery }: { service: LocalService; discovery: LocalMachineDiscovery }) {
  const dashboards = discovery.dashboards.filter((d) => d.serviceKey === service.key);
  return (
    <li className="local-service" data-service-key={service.key}>
      <h4>{service.label}</h4>
      <p className="local-service-status">{service.status}</p>
      <p className="local-service-version">{service.version ?? "Version unknown"}</p>
      {service.units.length > 0 && (
        <ul className="local-service-units" aria-label={`${service.label} units`}>
          {service.units.map((u) => (
            <li key={u.name}>{`${u.name}: ${u.activeState} (${u.subState})`}</li>
          ))}
        </ul>
      )}
      {service.endpoints.length > 0 && (
        <ul className="local-service-endpoints" aria-label={`${service.label} endpoints`}>
          {service.endpoints.map((e) => (
            <li key={e.url}>{`${e.url} ${e.listening ? "listening" : "not listening"} (${e.source})`}</li>
          ))}
        </ul>
      )}
      {dashboards.length > 0 && (
        <ul className="local-service-dashboards" aria-label={`${service.label} dashboards`}>
          {dashboards.map((d) => (
            <li key={d.id}>
              <a href={d.url} target="_blank" rel="noreferrer">
                {d.name}
              </a>
            </li>
          ))}
        </ul>
      )}
      {service.evidence.length > 0 && (
        <details className="local-service-evidence">
          <summary>Evidence</summary>
          <ul>
            {service.evidence.map((line, i) => (
              <li key={i}>{line}</li>
            ))}
          </ul>
        </details>
      )}
    </li>
  );
}

export function ThisComputerPanel() {
  const [load, setLoad] = useState<Load>({ state: "loading" });
  const [refreshing, setRefreshing] = useState(false);

  useEffect(() => {
    let live = true;
    discoverLocalMachine(false).then(
      (discovery) => live && setLoad({ state: "loaded", discovery }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, []);

  const refresh = () => {
    if (refreshing) return;
    setRefreshing(true);
    discoverLocalMachine(true).then(
      (discovery) => {
        setRefreshing(false);
        setLoad({ state: "loaded", discovery });
      },
      (error: unknown) => {
        setRefreshing(false);
        setLoad({ state: "failed", sentence: errorSentence(error) });
      },
    );
  };

  return (
    <section className="this-computer" aria-labelledby="this-computer-title">
      <h2 id="this-computer-title">This computer</h2>
      {load.state === "loading" && <p className="this-computer-loading" aria-busy="true">Looking at this computer…</p>}
      {load.state === "failed" && (
        <p className="this-computer-error" role="alert">
          {load.sentence}
        </p>
      )}
      {load.state === "loaded" && (
        <>
          <p className="this-computer-host">{load.discovery.hostname}</p>
          <p className="this-computer-os">{load.discovery.os}</p>
          <p className="this-computer-summary">{load.discovery.status}</p>
          <ul className="local-services">
            {load.discovery.services.map((s) => (
              <ServiceCard key={s.key} service={s} discovery={load.discovery} />
            ))}
          </ul>
        </>
      )}
      <button type="button" id="this-computer-refresh" onClick={refresh} disabled={refreshing}>
        {refreshing ? "Refreshing…" : "Refresh"}
      </button>
    </section>
  );
}
