// Beside an answer: how its run ended and how fast the provider wrote it,
// from what the run recorded (its status, the output tokens the provider
// counted and its start and end). A run still working says nothing here: its
// progress shows under the message.
import type { RuvekRun } from "../../bridge/ruvek";

const ENDINGS: Readonly<Record<string, string>> = {
  completed: "Finished",
  cancelled: "Stopped",
  failed: "Ended early",
};

/** Tokens a second over the run's time, one decimal; null when the run did not say or took no time. */
export function tokensPerSecond(run: Pick<RuvekRun, "outputTokens" | "startedAt" | "finishedAt">): number | null {
  if (run.outputTokens <= 0 || run.startedAt === null || run.finishedAt === null) return null;
  const seconds = (Date.parse(run.finishedAt) - Date.parse(run.startedAt)) / 1000;
  if (!Number.isFinite(seconds) || seconds <= 0) return null;
  return Math.round((run.outputTokens / seconds) * 10) / 10;
}

/** "Finished · 42.5 tokens/s", "Stopped", …; null while the run works or when no run is known. */
export function answerFactsLine(run: RuvekRun | undefined): string | null {
  if (run === undefined) return null;
  const ending = ENDINGS[run.status];
  if (ending === undefined) return null;
  const speed = tokensPerSecond(run);
  return speed === null ? ending : `${ending} · ${speed.toLocaleString(undefined, { maximumFractionDigits: 1 })} tokens/s`;
}

export function AnswerFacts({ run }: { readonly run: RuvekRun | undefined }) {
  const line = answerFactsLine(run);
  if (line === null) return null;
  return <span className="ruvek-answer-facts">{line}</span>;
}
