// Moving between the frame's areas from inside one: the frame provides the
// move; an action like "Sign in" uses it to open the area that does the job.
import { createContext, useContext, type ReactNode } from "react";
import { useWorkspace } from "./WorkspaceStore";

type Go = (areaId: string) => void;

const NavigationContext = createContext<Go>(() => {});

export function NavigationProvider({ go, children }: { go: Go; children: ReactNode }) {
  return <NavigationContext.Provider value={go}>{children}</NavigationContext.Provider>;
}

/** Shows another area of the frame. */
export function useGo(): Go {
  return useContext(NavigationContext);
}

/** Whether the workspace document, once read, says nobody is signed in. */
export function useSignedOut(): boolean {
  const { load } = useWorkspace();
  return load.state === "loaded" && !load.document.account.signedIn;
}

/** The "Sign in" action of a signed-out message: it opens the sign-in form. */
export function SignInAction({ id }: { id: string }) {
  const go = useGo();
  return (
    <button type="button" id={id} className="primary sign-in-action" onClick={() => go("accounts")}>
      Sign in
    </button>
  );
}

/** One signed-out message with its action, for an area that needs an account. */
export function SignedOutNotice({ id, sentence }: { id: string; sentence: string }) {
  return (
    <div className="signed-out-notice" id={id}>
      <p>{sentence}</p>
      <SignInAction id={`${id}-sign-in`} />
    </div>
  );
}
