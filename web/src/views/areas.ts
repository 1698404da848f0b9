// The areas of the application frame. Each names what it holds; the frame
// says plainly which of them are not built yet.

export interface Area {
  readonly id: string;
  readonly label: string;
  readonly purpose: string;
}

export const AREAS: readonly Area[] = [
  { id: "workspace", label: "Workspace", purpose: "The workspace folder, its state and its repair status." },
  { id: "agents", label: "Agents", purpose: "Agent profiles, their tool policy and their files." },
  { id: "teams", label: "Teams", purpose: "Teams of agent seats and their delegated work." },
  { id: "machines", label: "Machines", purpose: "Machines and dashboards on the local network." },
  { id: "projects", label: "Projects", purpose: "Projects, plans and the agents' workspace folder." },
  { id: "accounts", label: "Accounts", purpose: "Sign-in, the active account and local profiles." },
  { id: "providers", label: "Providers", purpose: "Language-model providers, their keys and sign-ins, and the built-in model." },
  { id: "ruvek", label: "Ruvek", purpose: "Ruvek conversations, runs, tools, approvals and MCP servers." },
  { id: "velmarr", label: "Velmarr", purpose: "Velmarr, the desktop assistant, and its sessions." },
  { id: "memory", label: "Memory", purpose: "Memory records, the wiki, brain files and the markdown vault." },
  { id: "artifacts", label: "Artifacts", purpose: "Files and results that agents produce." },
  { id: "scheduler", label: "Scheduler", purpose: "Scheduled prompts and second-brain audits." },
  { id: "skills", label: "Skills", purpose: "The skills and rules catalog." },
  { id: "vault", label: "Key vault", purpose: "Stored API keys and connected runtimes." },
  { id: "phone", label: "Phone link", purpose: "Pairing with the Ondova phone app and its synchronisation." },
  { id: "settings", label: "Settings", purpose: "Voice, background companion, updates, reset and wipe." },
  { id: "advanced", label: "Advanced", purpose: "Diagnostics: the voice reflex and its gates, and the Pel service." },
];
