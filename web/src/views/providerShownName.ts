// How a provider is named in sentences: a saved model server by the label
// the user gave it, the local engine as the local model (any model file it
// runs, not only the built-in one), any other provider by its name.
import { useEffect, useState } from "react";
import { COMPATIBLE_PROVIDER, listCompatibleServers, type CompatibleServer } from "../bridge/compatibleServers";
import { providerName } from "./receiptWords";

/** The saved server the setup uses, when the provider is one; null otherwise or until it is known. */
export function useServerInUse(provider: string, generation = ""): CompatibleServer | null {
  const [server, setServer] = useState<CompatibleServer | null>(null);
  useEffect(() => {
    if (provider !== COMPATIBLE_PROVIDER) {
      setServer(null);
      return;
    }
    let live = true;
    listCompatibleServers().then(
      (servers) => live && setServer(servers.find((s) => s.inUse) ?? null),
      () => live && setServer(null),
    );
    return () => {
      live = false;
    };
  }, [provider, generation]);
  return server;
}

/** The provider's name in a sentence ("the local model", a server's label, "OpenAI"). */
export function shownProviderName(provider: string, server: CompatibleServer | null): string {
  if (provider === "local") return "the local model";
  if (provider === COMPATIBLE_PROVIDER) return server?.label ?? "your model server";
  return providerName(provider);
}
