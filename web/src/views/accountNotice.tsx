// The account's state in an area, said once and in plain words: signed out,
// session expired, or reconnect required, each with the one thing to do
// ("Sign in" or "Sign in again", which open the Accounts area). The core's
// refusals keep their exact sentences (an area branches on them); this module
// recognises the ones that mean "nobody usable is signed in" and words them
// for the user, the original kept under "Details".
//
// An area wraps its content in AccountProblemScope. Every ErrorLine inside
// that carries such a refusal hands it to the scope instead of drawing it,
// and the scope draws one notice at the top of the area, so five reads that
// failed for the same reason say it once. Outside a scope, ErrorLine draws
// the notice in its own place.
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from "react";
import { reconnectAccount } from "../bridge/commands";
import { useGo } from "./navigation";
import { useWorkspaceIfAny } from "./WorkspaceStore";

export type AccountProblemKind = "signed_out" | "session_expired" | "reconnect_required";

export interface AccountProblem {
  readonly kind: AccountProblemKind;
  /** What the user reads. */
  readonly plain: string;
  /** The one next step: the label of the button that opens the sign-in. */
  readonly action: "Sign in" | "Sign in again";
}

export const SIGNED_OUT_PLAIN = "You are signed out. Sign in to your Corvantis account to use this; your local files are kept.";
export const SESSION_EXPIRED_PLAIN =
  "Your Corvantis session has ended. Sign in again to continue; your local files are kept.";
export const RECONNECT_PLAIN =
  "Your Corvantis sign-in on this computer can no longer be used. Sign in again to continue; your local files are kept.";

const PROBLEMS: Readonly<Record<AccountProblemKind, AccountProblem>> = {
  signed_out: { kind: "signed_out", plain: SIGNED_OUT_PLAIN, action: "Sign in" },
  session_expired: { kind: "session_expired", plain: SESSION_EXPIRED_PLAIN, action: "Sign in again" },
  reconnect_required: { kind: "reconnect_required", plain: RECONNECT_PLAIN, action: "Sign in again" },
};

// The core's refusals, by what they mean. Matched on the lower-cased
// sentence, so the machine codes in front and the words after both count.
const SIGNED_OUT_WORDS = [
  "account_authority_denied: sign in with a confirmed corvantis account",
  "memory authorization denied: no active authenticated corvantis account",
  "memory authorization denied: active account id is absent",
  "corvantis account sign-in is required",
  "sign in to your corvantis account",
];
const EXPIRED_WORDS = ["corvantis session expired", "corvantis session has expired", "session has expired or was revoked"];
const RECONNECT_WORDS = [
  "memory authorization denied: corvantis session is unavailable",
  "memory authorization denied: corvantis session is incomplete",
  "memory authorization denied: corvantis session expiry is invalid",
  "session credential is unavailable",
  "reconnect and sign in again",
];

/** What a core sentence says about the account, or null when it says something else. */
export function accountProblem(sentence: string): AccountProblem | null {
  const lower = sentence.toLowerCase();
  if (EXPIRED_WORDS.some((w) => lower.includes(w))) return PROBLEMS.session_expired;
  if (RECONNECT_WORDS.some((w) => lower.includes(w))) return PROBLEMS.reconnect_required;
  if (SIGNED_OUT_WORDS.some((w) => lower.includes(w))) return PROBLEMS.signed_out;
  return null;
}

/** The problem a workspace account status names, if any ("reconnect_required"). */
export function accountStatusProblem(status: string): AccountProblem | null {
  return status === "reconnect_required" ? PROBLEMS.reconnect_required : null;
}

/**
 * The notice's button. A refused renewal is mended in one click: the
 * reconnect that keeps the account's data and opens the sign-in form with
 * its e-mail runs here, and Accounts opens on that form. Should it fail,
 * Accounts opens all the same, with its own "Sign in again". Any other
 * problem opens Accounts.
 */
export function SignInAgainAction({ id, kind, label }: { id: string; kind: AccountProblemKind; label: string }) {
  const go = useGo();
  const workspace = useWorkspaceIfAny();
  const [busy, setBusy] = useState(false);
  const act = () => {
    if (kind !== "reconnect_required" || workspace === null) {
      go("accounts");
      return;
    }
    setBusy(true);
    const deliver = workspace.issue();
    reconnectAccount().then(
      (next) => {
        deliver(next);
        go("accounts");
      },
      () => go("accounts"),
    );
  };
  return (
    <button type="button" id={id} className="primary sign-in-action" disabled={busy} onClick={act}>
      {label}
    </button>
  );
}

/**
 * One account notice: the plain sentence, its button, and the core's own
 * sentences under "Details" when there are any.
 */
export function AccountNotice({
  id,
  problem,
  originals = [],
}: {
  id: string;
  problem: AccountProblem;
  originals?: readonly string[];
}) {
  return (
    <div className="account-notice" id={id} role="alert" data-kind={problem.kind}>
      <p className="account-notice-plain">{problem.plain}</p>
      <SignInAgainAction id={`${id}-sign-in`} kind={problem.kind} label={problem.action} />
      {originals.length > 0 && (
        <details className="error-details">
          <summary>Details</summary>
          {originals.map((o) => (
            <p key={o} className="error-original">
              {o}
            </p>
          ))}
        </details>
      )}
    </div>
  );
}

interface Scope {
  readonly report: (key: symbol, sentence: string) => void;
  readonly withdraw: (key: symbol) => void;
}

const ScopeContext = createContext<Scope | null>(null);

/**
 * Registers `sentence` with the area's scope while the caller is shown.
 * Answers whether a scope took it (then the caller draws nothing).
 */
export function useReportAccountProblem(sentence: string | null): boolean {
  const scope = useContext(ScopeContext);
  const key = useRef(Symbol("account-problem")).current;
  const problem = sentence === null ? null : accountProblem(sentence);
  useEffect(() => {
    if (scope === null || problem === null || sentence === null) return;
    scope.report(key, sentence);
    return () => scope.withdraw(key);
  }, [scope, key, sentence, problem]);
  return scope !== null && problem !== null;
}

// The notice's order: an ended session says more than "signed out".
const WEIGHT: Readonly<Record<AccountProblemKind, number>> = { session_expired: 3, reconnect_required: 2, signed_out: 1 };

/** What a scope shows, from the sentences reported and the workspace's account status. */
export function scopeNotice(
  sentences: readonly string[],
  status: string | null,
): { problem: AccountProblem; originals: string[] } | null {
  let problem = status === null ? null : accountStatusProblem(status);
  const originals: string[] = [];
  for (const s of sentences) {
    const found = accountProblem(s);
    if (found === null) continue;
    if (!originals.includes(s)) originals.push(s);
    if (problem === null || WEIGHT[found.kind] > WEIGHT[problem.kind]) problem = found;
  }
  return problem === null ? null : { problem, originals };
}

function useAccountStatus(): string | null {
  const load = useWorkspaceIfAny()?.load;
  return load?.state === "loaded" ? load.document.account.status : null;
}

/** An area's one account notice, above everything the area shows. */
export function AccountProblemScope({ area, children }: { area: string; children: ReactNode }) {
  const [reports, setReports] = useState<ReadonlyMap<symbol, string>>(new Map());
  const report = useCallback(
    (key: symbol, sentence: string) =>
      setReports((now) => {
        if (now.get(key) === sentence) return now;
        const next = new Map(now);
        next.set(key, sentence);
        return next;
      }),
    [],
  );
  const withdraw = useCallback(
    (key: symbol) =>
      setReports((now) => {
        if (!now.has(key)) return now;
        const next = new Map(now);
        next.delete(key);
        return next;
      }),
    [],
  );
  const scope = useMemo(() => ({ report, withdraw }), [report, withdraw]);
  const notice = scopeNotice([...reports.values()], useAccountStatus());
  return (
    <ScopeContext.Provider value={scope}>
      {notice !== null && <AccountNotice id={`${area}-account-notice`} problem={notice.problem} originals={notice.originals} />}
      {children}
    </ScopeContext.Provider>
  );
}
