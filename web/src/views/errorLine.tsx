// An error sentence as the user reads it. Where the sentence says that a
// service could not be reached (the transfer library's words, such as
// "Couldn't connect to server"), a plain sentence saying what to check comes
// first and the core's own sentence stays visible under "Details". Any other
// sentence is shown exactly as received.

const UNREACHABLE = [
  "couldn't connect to server",
  "could not connect to server",
  "failed to connect",
  "connection refused",
  "could not resolve host",
  "couldn't resolve host",
  "network is unreachable",
  "no route to host",
  "connection timed out",
  "connection reset",
];

/** The plain sentence for a failure to reach a service, or null for any other sentence. */
export function plainConnectionError(sentence: string): string | null {
  const lower = sentence.toLowerCase();
  if (!UNREACHABLE.some((words) => lower.includes(words))) return null;
  const named = /^Unable to reach (.+?)(?: at | sign-in| sign-out|:)/.exec(sentence);
  const who = named?.[1] === undefined ? "the service" : named[1].trim();
  return `TALIX OS could not connect to ${who}. Check your network connection, or the service address if you set one, then try again.`;
}

/** One error line with the given class and id, the plain sentence first where there is one. */
export function ErrorLine({ id, className, sentence }: { id?: string; className: string; sentence: string }) {
  const plain = plainConnectionError(sentence);
  if (plain === null) {
    return (
      <p className={className} id={id} role="alert">
        {sentence}
      </p>
    );
  }
  return (
    <div className={className} id={id} role="alert">
      <p className="error-plain">{plain}</p>
      <details className="error-details">
        <summary>Details</summary>
        <p className="error-original">{sentence}</p>
      </details>
    </div>
  );
}
