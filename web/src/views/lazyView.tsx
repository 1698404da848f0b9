// Views whose code is loaded the first time they are shown, so the start
// page carries only what the first screen needs. While the code loads the
// view says so; when it cannot be loaded it says that plainly, with the
// engine's reason, and offers to try again.
import { useCallback, useEffect, useState, type ComponentType } from "react";
import { errorSentence } from "../bridge/talix";

type Load<P> =
  | { readonly state: "loading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "loaded"; readonly View: ComponentType<P> };

/** The sentence shown when the code of the view called `name` could not be loaded. */
export function viewLoadFailedSentence(name: string, reason: string): string {
  return `The ${name} view could not be loaded: ${reason}`;
}

/**
 * A component that loads its code with `load` when first rendered, and
 * renders it, with the props it was given, at once every later time. `name` is what the user calls the view
 * ("Agents"). A failed load is not kept: the next render, or "Try again",
 * asks again.
 */
export function lazyView<P extends object = Record<string, never>>(
  name: string,
  load: () => Promise<ComponentType<P>>,
): ComponentType<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<ComponentType<P>> | null = null;
  const request = () => {
    pending ??= load().then(
      (View) => (loaded = View),
      (error: unknown) => {
        pending = null;
        throw error;
      },
    );
    return pending;
  };

  function LazyView(props: P) {
    const [current, setCurrent] = useState<Load<P>>(() =>
      loaded !== null ? { state: "loaded", View: loaded } : { state: "loading" },
    );
    const [attempt, setAttempt] = useState(0);
    useEffect(() => {
      if (loaded !== null) {
        setCurrent({ state: "loaded", View: loaded });
        return;
      }
      let live = true;
      request().then(
        (View) => live && setCurrent({ state: "loaded", View }),
        (error: unknown) => live && setCurrent({ state: "failed", sentence: errorSentence(error) }),
      );
      return () => {
        live = false;
      };
    }, [attempt]);
    const retry = useCallback(() => {
      setCurrent({ state: "loading" });
      setAttempt((n) => n + 1);
    }, []);

    if (current.state === "loaded") return <current.View {...props} />;
    if (current.state === "loading") {
      return (
        <p className="view-loading" aria-busy="true">
          Loading {name}…
        </p>
      );
    }
    return (
      <div className="view-failed">
        <p className="form-error" role="alert">
          {viewLoadFailedSentence(name, current.sentence)}
        </p>
        <button type="button" onClick={retry}>
          Try again
        </button>
      </div>
    );
  }
  LazyView.displayName = `Lazy(${name})`;
  return LazyView;
}

/** A view of panels shown one after another, whose code loads together on first use. */
export function lazyPanels(name: string, loads: ReadonlyArray<() => Promise<ComponentType>>): ComponentType {
  return lazyView(name, async () => {
    const panels = await Promise.all(loads.map((load) => load()));
    return function Panels() {
      return (
        <>
          {panels.map((Panel, i) => (
            <Panel key={i} />
          ))}
        </>
      );
    };
  });
}
