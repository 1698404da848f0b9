// Velmarr's failure sentences in plain words with the one next step they
// call for. The core's sentence stays exact in its answers and events; the
// view shows these words first and the sentence under Details.

const RUNTIME_NAMES: Readonly<Record<string, string>> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  "grok-cli": "Grok CLI",
};

// How each runtime is installed, where there is one command for it.
const INSTALL_COMMANDS: Readonly<Record<string, string>> = {
  "claude-code": "npm install -g @anthropic-ai/claude-code",
  codex: "npm install -g @openai/codex",
};

/** What a failure means and what to do next: try again, or set the runtime up. */
export interface VelmarrFailure {
  readonly plain: string;
  readonly step: "retry" | "setup";
  /** The command that installs the missing runtime, if one does. */
  readonly install: string | null;
}

const MISSING = /^(claude-code|codex|grok-cli) CLI is not installed or not on PATH\.$/;
const EXITED = /^(claude-code|codex|grok-cli) exited with (-?\d+)/;

export function velmarrFailure(sentence: string): VelmarrFailure {
  const trimmed = sentence.trim();
  const missing = MISSING.exec(trimmed);
  if (missing !== null) {
    const runtime = missing[1]!;
    const name = RUNTIME_NAMES[runtime] ?? runtime;
    const install = INSTALL_COMMANDS[runtime] ?? null;
    return {
      plain:
        `${name} is not installed on this computer, or TALIX OS cannot find it on the PATH. ` +
        `Install it${install === null ? "" : ` with the command below`} and send again, or choose a model of ` +
        "another runtime for this thread.",
      step: "setup",
      install,
    };
  }
  const exited = EXITED.exec(trimmed);
  if (exited !== null) {
    const name = RUNTIME_NAMES[exited[1]!] ?? exited[1]!;
    return {
      plain: `${name} stopped with an error (exit code ${exited[2]}). Try again; if it fails the same way, check the runtime's set-up.`,
      step: "retry",
      install: null,
    };
  }
  return { plain: trimmed, step: "retry", install: null };
}
