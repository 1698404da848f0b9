import { ScheduledPrompts } from "./ScheduledPrompts";
import { SecondBrainPanel } from "./SecondBrainPanel";

// The Scheduler area: scheduled Ruvek prompts, then the second brain's
// automations.
export function SchedulerArea() {
  return (
    <>
      <ScheduledPrompts />
      <SecondBrainPanel />
    </>
  );
}
