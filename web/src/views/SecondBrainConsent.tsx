import { useEffect, useState } from "react";
import { readSecondBrain, setReviewConsent } from "../bridge/secondBrain";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";

/** Settings › Second brain: the owner's consent to reviewing phone conversations for lasting facts. */
export function SecondBrainConsent() {
  const [optedIn, setOptedIn] = useState<boolean | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    readSecondBrain()
      .then((s) => setOptedIn(s.reviewOptedIn))
      .catch((e) => setError(errorSentence(e)));
  }, []);
  return (
    <section className="second-brain-consent" aria-labelledby="second-brain-consent-title">
      <h2 id="second-brain-consent-title">Second brain</h2>
      <p>
        With your consent, a conversation review reads what you said to the assistant on the phone and hands facts it can
        quote word for word to memory, which weighs them up. Nothing is reviewed without it.
      </p>
      <label htmlFor="second-brain-consent">
        <input
          id="second-brain-consent"
          type="checkbox"
          disabled={optedIn === null}
          checked={optedIn ?? false}
          onChange={async (e) => {
            const wanted = e.target.checked;
            setError(null);
            try {
              setOptedIn((await setReviewConsent(wanted)).reviewOptedIn);
            } catch (reason) {
              setError(errorSentence(reason));
            }
          }}
        />
        Review my phone conversations for lasting facts
      </label>
      {error !== null ? <ErrorLine id="second-brain-consent-error" className="second-brain-error" sentence={error} /> : null}
    </section>
  );
}
