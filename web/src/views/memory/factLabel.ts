// The readable label of a profile fact key, as memory's context card names
// it: fixed labels for the known keys and key families, else the key's
// pieces between "_" with each piece's first character upper-cased.

const EXACT: ReadonlyArray<readonly [string, string]> = [
  ["preferred_name", "Preferred name"],
  ["safety_preference", "Safety preference"],
  ["design_preference", "Design preference"],
  ["privacy_preference", "Privacy preference"],
  ["project_preference", "Project preference"],
  ["contact_self_email", "Email"],
  ["communication_style", "Communication style"],
  ["workflow_preference", "Workflow preference"],
  ["agent_routing_preference", "Agent routing preference"],
];

// First match wins, so the longer prefixes come before their families.
const PREFIXES: ReadonlyArray<readonly [string, string]> = [
  ["family_father_", "Father"],
  ["family_mother_", "Mother"],
  ["family_", "Family"],
  ["travel_flight_departure", "Flight departure time"],
  ["travel_", "Travel"],
  ["contact_", "Contact"],
  ["source_path_", "Source path"],
  ["network_location_", "Network location"],
  ["website_", "Website"],
];

export function friendlyKeyLabel(key: string): string {
  for (const [exact, label] of EXACT) if (key === exact) return label;
  for (const [prefix, label] of PREFIXES) if (key.startsWith(prefix)) return label;
  return key
    .split("_")
    .filter((piece) => piece !== "")
    .map((piece) => {
      // By code point, so a character outside the BMP stays whole.
      const [first, ...rest] = Array.from(piece);
      return (first ?? "").toUpperCase() + rest.join("");
    })
    .join(" ");
}

// A piece of a key that is an id the core made ("c99e471267"), not a word.
const ID_PIECE = /^(?=[0-9a-f]*\d)[0-9a-f]{6,}$/;

/**
 * A fact's name where the facts are listed: its label, without the id a
 * key may end in ("goal_c99e471267" reads "Goal"), and for a contact the
 * contact's own words ("contact_friend_tom" reads "Contact: friend tom").
 */
export function factName(key: string): string {
  const pieces = key.split("_").filter((piece) => piece !== "" && !ID_PIECE.test(piece));
  const kept = pieces.join("_");
  if (kept.startsWith("contact_") && !EXACT.some(([exact]) => exact === kept)) {
    const rest = kept.slice("contact_".length).split("_").join(" ");
    return rest === "" ? "Contact" : `Contact: ${rest}`;
  }
  return kept === "" ? friendlyKeyLabel(key) : friendlyKeyLabel(kept);
}

const SCOPE_WORDS: Readonly<Record<string, string>> = {
  user_global: "Everywhere",
  project_scoped: "This project",
  agent_scoped: "This agent",
};

/** Where a fact applies, in words ("user_global" reads "Everywhere"). */
export function scopeWords(scope: string): string {
  if (scope === "") return "";
  return SCOPE_WORDS[scope] ?? scope.split("_").join(" ");
}

// The assistants and apps that record facts, by the ids the core keeps.
const SOURCE_NAMES: Readonly<Record<string, string>> = {
  ruvek: "Ruvek",
  velmarr: "Velmarr",
  ondova: "Ondova",
  kelda: "Kelda",
  user: "You",
};

/** Who recorded a fact, in words ("ruvek" reads "Ruvek"); a name already in words as it is. */
export function sourceWords(source: string): string {
  const known = SOURCE_NAMES[source.toLowerCase()];
  if (known !== undefined) return known;
  if (!/^[a-z0-9]+([_-][a-z0-9]+)*$/.test(source)) return source;
  return source
    .split(/[_-]+/)
    .map((piece, i) => (i === 0 ? piece.charAt(0).toUpperCase() + piece.slice(1) : piece))
    .join(" ");
}

/**
 * A memory record's title where the fact's key heads it, as the core writes
 * a noticed fact's title ("goal_c99e471267: to learn Rust" reads "Goal: to
 * learn Rust"); any other title as it is.
 */
export function factTitle(title: string, key: string | null): string {
  if (key === null || key === "") return title;
  const head = `${key}: `;
  return title.startsWith(head) ? `${factName(key)}: ${title.slice(head.length)}` : title;
}

/** The fact key a memory id names ("profile_fact:pet_name" gives "pet_name"), or null. */
export function factKeyOf(memoryId: string): string | null {
  return memoryId.startsWith("profile_fact:") ? memoryId.slice("profile_fact:".length) : null;
}

/** A memory graph node's id in words: an agent by its name, a fact by its name; another id as it is. */
export function nodeIdWords(nodeId: string): string {
  const key = factKeyOf(nodeId);
  if (key !== null) return factName(key);
  if (nodeId.startsWith("agent:")) return sourceWords(nodeId.slice("agent:".length));
  return nodeId;
}
