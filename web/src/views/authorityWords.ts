// The core's "account_authority_repair_required: " sentences in plain words.
// They say that the core cannot decide which account is signed in, because
// the workspace's account state and its record of the active account do not
// fit together (or could not be read). The core never mends such a pair on
// its own, and every account command (sign-in, sign-out, reconnect) reads it
// first and refuses the same way, so the words must not send the user to
// "Sign in": nothing in the window repairs it. Only two of these sentences
// pass with time: a sign-in that changed while it was being read, and a
// database that was busy; "Try again" is the right step for those.
export type AuthorityRepairKind = "damaged" | "busy";

export interface AuthorityRepair {
  readonly kind: AuthorityRepairKind;
  /** What the user reads. */
  readonly plain: string;
  /** The label of the one button that reads the workspace again. */
  readonly action: "Check again" | "Try again";
}

export const AUTHORITY_DAMAGED_PLAIN =
  "This workspace's record of which Corvantis account is signed in is damaged, so TALIX OS cannot use your account here, and signing in or out cannot repair it. Your files are kept. The workspace database needs repairing first; the Details say what is wrong.";
export const AUTHORITY_BUSY_PLAIN =
  "TALIX OS could not read which Corvantis account is signed in, because the workspace was busy or the sign-in changed while it was being read. Your files are kept. Try again.";

const CODE = "account_authority_repair_required: ";

// What follows the code when the read met a passing state, not damage.
const PASSING = [
  "durable authority revision changed during capture",
  "database is locked",
  "database is busy",
  "database table is locked",
];

/** What an "account_authority_repair_required: " sentence means, or null for any other sentence. */
export function authorityRepair(sentence: string): AuthorityRepair | null {
  const lower = sentence.toLowerCase();
  const at = lower.indexOf(CODE);
  if (at < 0) return null;
  const cause = lower.slice(at + CODE.length);
  if (PASSING.some((words) => cause.includes(words))) {
    return { kind: "busy", plain: AUTHORITY_BUSY_PLAIN, action: "Try again" };
  }
  return { kind: "damaged", plain: AUTHORITY_DAMAGED_PLAIN, action: "Check again" };
}

/** The plain sentence for an account-authority repair sentence, or null for any other sentence. */
export function plainAuthorityError(sentence: string): string | null {
  return authorityRepair(sentence)?.plain ?? null;
}
