import { describe, expect, it } from "vitest";
import { factName, friendlyKeyLabel, scopeWords } from "./factLabel";

describe("fact key labels", () => {
  it.each([
    ["preferred_name", "Preferred name"],
    ["contact_self_email", "Email"],
    ["contact_friend_maya", "Contact"],
    ["family_mother_name", "Mother"],
    ["family_father_name", "Father"],
    ["family_sister_name", "Family"],
    ["travel_flight_departure_time", "Flight departure time"],
    ["travel_hotel", "Travel"],
    ["source_path_notes", "Source path"],
    ["network_location_home", "Network location"],
    ["website_portfolio", "Website"],
    ["agent_routing_preference", "Agent routing preference"],
    ["user_timezone", "User Timezone"],
    ["__a__b", "A B"],
    ["memory", "Memory"],
    ["", ""],
    // Full upper-casing of the first character may give two characters.
    ["ßtraße_x", "SStraße X"],
    ["𐐨ab", "𐐀ab"],
  ])("%s reads %s", (key, label) => {
    expect(friendlyKeyLabel(key)).toBe(label);
  });
});

// Regression: the facts list named facts by their keys' pieces, ids
// included ("Goal C99e471267"), a contact as its key ("contact_friend_tom")
// and the scope as its code ("user_global").
describe("fact names and scopes where facts are listed", () => {
  it.each([
    ["goal_c99e471267", "Goal"],
    ["task_1f2e3d4c5b_deploy", "Task Deploy"],
    ["contact_friend_tom", "Contact: friend tom"],
    ["contact_self_email", "Email"],
    ["preferred_name", "Preferred name"],
    ["home_city", "Home City"],
    ["decade_1990s", "Decade 1990s"],
    ["c99e471267", "C99e471267"],
  ])("%s reads %s", (key, name) => {
    expect(factName(key)).toBe(name);
  });

  it.each([
    ["user_global", "Everywhere"],
    ["project_scoped", "This project"],
    ["agent_scoped", "This agent"],
    ["", ""],
  ])("scope %s reads %s", (scope, words) => {
    expect(scopeWords(scope)).toBe(words);
  });
});

