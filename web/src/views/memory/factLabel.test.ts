import { describe, expect, it } from "vitest";
import { friendlyKeyLabel } from "./factLabel";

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
