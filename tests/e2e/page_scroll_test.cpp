// The window's page never scrolls: each area scrolls inside its own frame,
// with the navigation and the status line where they are, at 1280×800 with
// an account signed in. Regression: labels and table headings kept for
// screen readers were placed against the page rather than the scrolled area
// (the Key vault's runtimes table, the memory facts), so the page grew past
// the window and the wheel, after the area's end, slid the whole window up.
// And no label touches its field, no table cell splits a word, and nothing
// scrolls sideways, at 1024×768, 1280×800 and 2560×1440, in any area.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "e2e/signed_in_account.h"
#include "e2e/window_test.h"

namespace talix::e2e {
namespace page_scroll_test {

using json = nlohmann::json;

// Scrolls the area to its end, brings every out-of-flow element into view
// the way a focus or a search would, and asks the page itself to scroll to
// its end; then reports how tall the page is and where it stands.
constexpr const char* PUSH_AND_MEASURE = R"(
    const main = document.querySelector('.frame-main');
    if (main) main.scrollTop = main.scrollHeight;
    for (const e of document.querySelectorAll('.visually-hidden')) e.scrollIntoView({block: 'end'});
    window.scrollTo(0, 1e6);
    document.scrollingElement.scrollTop = 1e6;
    const page = document.scrollingElement;
    return {height: page.scrollHeight, inner: window.innerHeight, y: window.scrollY,
            hidden: document.querySelectorAll('.visually-hidden').length};
)";

// Every label that holds a shown field, in the area: its words must not
// meet the field on their line (a gap under 4 px), a text field's words
// stand on one line, and two such labels side by side keep a gap.
constexpr const char* LABEL_FAULTS = R"(
    const faults = [];
    const boxes = [];
    for (const label of document.querySelectorAll('.frame-main label')) {
      const control = label.querySelector('input, textarea, select');
      if (!control || control.type === 'hidden' || control.getClientRects().length === 0) continue;
      const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
      const rects = [];
      for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
        if (control.contains(node) || node.textContent.trim() === '') continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        rects.push(...[...range.getClientRects()].filter((r) => r.width > 0));
      }
      if (rects.length === 0) continue;
      const name = label.textContent.trim().slice(0, 40);
      const field = control.getBoundingClientRect();
      for (const r of rects) {
        if (r.bottom <= field.top + 1 || r.top >= field.bottom - 1) continue;
        const gap = r.left >= field.right ? r.left - field.right : field.left - r.right;
        if (gap < 4) faults.push(name + ': ' + gap.toFixed(1) + ' px from its field');
      }
      const check = control.type === 'checkbox' || control.type === 'radio';
      if (!check && new Set(rects.map((r) => Math.round(r.top))).size > 1) faults.push(name + ': on more than one line');
      // A box's words that wrap stay beside it, not under it.
      if (check && rects.some((r) => r.top >= field.bottom - 1 && r.left < field.right))
        faults.push(name + ': runs on under its box');
      // The words just before a box, outside its label, keep a gap from it.
      let before = label.previousSibling;
      while (before !== null && before.nodeType === Node.TEXT_NODE && before.textContent.trim() === '') before = before.previousSibling;
      if (check && before !== null) {
        const range = document.createRange();
        range.selectNodeContents(before);
        for (const r of range.getClientRects()) {
          if (r.width === 0 || r.bottom <= field.top + 1 || r.top >= field.bottom - 1 || r.right > field.left + 1) continue;
          if (field.left - r.right < 4) faults.push(name + ': ' + (field.left - r.right).toFixed(1) + ' px after the words before it');
        }
      }
      boxes.push({name, parent: label.parentElement, box: label.getBoundingClientRect()});
    }
    for (const a of boxes) for (const b of boxes) {
      if (a === b || a.parent !== b.parent || a.box.right > b.box.left) continue;
      const sameRow = a.box.bottom > b.box.top + 1 && a.box.top < b.box.bottom - 1;
      if (sameRow && b.box.left - a.box.right < 4) faults.push(a.name + ' | ' + b.name + ': side by side without a gap');
    }
    return {faults, labels: boxes.length};
)";

// Every word of every shown table cell in the area stands on one line: a
// cell may wrap between words, or the table scroll in its own box.
constexpr const char* CELL_WORD_FAULTS = R"(
    const faults = [];
    let cells = 0;
    for (const cell of document.querySelectorAll('.frame-main table td, .frame-main table th')) {
      if (cell.closest('.visually-hidden') || cell.getClientRects().length === 0) continue;
      cells += 1;
      const table = cell.closest('table');
      const where = table.id || table.className;
      const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
        // A line may end after a hyphen ("desktop-" "only"), never inside a word.
        for (const word of node.textContent.matchAll(/[^\s-]+/g)) {
          // Words, not paths or hashes, which may break where they must.
          if (word[0].length > 40) continue;
          const range = document.createRange();
          range.setStart(node, word.index);
          range.setEnd(node, word.index + word[0].length);
          const lines = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
          if (lines.size > 1) faults.push(where + ': "' + word[0] + '" split over ' + lines.size + ' lines');
        }
      }
    }
    return {faults: faults.slice(0, 20), cells};
)";

// The area pane, and every table in it, laid out within its width: what
// scrolls sideways (its content wider than its box), by what.
constexpr const char* SIDEWAYS_FAULTS = R"(
    const faults = [];
    const main = document.querySelector('.frame-main');
    if (main.scrollWidth > main.clientWidth + 1) {
      let widest = null;
      for (const e of main.querySelectorAll('*')) {
        const r = e.getBoundingClientRect();
        if (r.width > 0 && (widest === null || r.right > widest.right)) widest = {right: r.right, what: e.tagName + '.' + e.className + '#' + e.id};
      }
      faults.push('the pane: ' + main.scrollWidth + ' of ' + main.clientWidth + ', widest ' + JSON.stringify(widest));
    }
    for (const table of main.querySelectorAll('table')) {
      if (table.getClientRects().length === 0 || table.closest('.visually-hidden')) continue;
      if (table.scrollWidth > table.clientWidth + 1) {
        const cols = [];
        for (const row of table.rows) [...row.cells].forEach((c, i) => { cols[i] = Math.max(cols[i] || 0, Math.round(c.getBoundingClientRect().width)); });
        const sample = [...(table.tBodies[0]?.rows[0]?.cells ?? [])].map((c) => c.textContent.slice(0, 30));
        faults.push((table.id || table.className) + ': ' + table.scrollWidth + ' of ' + table.clientWidth + ' columns ' + JSON.stringify(cols) + JSON.stringify(sample));
      }
    }
    return {faults};
)";

class PageScrollWindowTest : public SignedInWindowTest {};

TEST_F(PageScrollWindowTest, At1280By800NoAreaMakesThePageScroll) {
    auto size = driver().set_window_size(1280, 800);
    ASSERT_TRUE(size) << size.error();
    const std::vector<std::string> areas = {"workspace", "agents",    "teams",    "machines", "projects", "accounts",
                                            "providers", "ruvek",     "velmarr",  "memory",   "artifacts", "scheduler",
                                            "skills",    "vault",     "phone",    "settings", "advanced"};
    int hidden_seen = 0;
    for (const std::string& area : areas) {
        SCOPED_TRACE(area);
        ASSERT_TRUE(click("#nav-" + area));
        auto opened = settle({"#nav-" + area + "[aria-current=page]", "#area-title"});
        ASSERT_TRUE(opened) << failure(opened.error());
        if (area == "vault") {
            // Unlocked, the area shows the connected runtimes' table.
            ASSERT_TRUE(click("#vault-unlock"));
            auto unlocked = settle({"#vault-add-submit"});
            ASSERT_TRUE(unlocked) << failure(unlocked.error());
        }
        if (area == "memory") {
            auto facts = memory_tab("facts");
            ASSERT_TRUE(facts) << failure(facts.error());
            auto shown = settle({"#memory-panel-facts:not([hidden])"});
            ASSERT_TRUE(shown) << failure(shown.error());
        }
        auto measured = driver().execute(PUSH_AND_MEASURE, json::array());
        ASSERT_TRUE(measured) << measured.error();
        ASSERT_TRUE(measured->is_object()) << measured->dump();
        EXPECT_LE(measured->value("height", 1e9), measured->value("inner", 0.0)) << measured->dump();
        EXPECT_EQ(measured->value("y", -1.0), 0.0) << measured->dump();
        hidden_seen += measured->value("hidden", 0);
        if (area == "vault" || area == "memory") screenshot("page-scroll-" + area);
    }
    // The areas do have such elements: the check above had something to hold.
    EXPECT_GT(hidden_seen, 0);
}

// Regression: labels that hold their field ("Type RESET to start fresh",
// the second-brain automation's Name, What it does, Hour, Minute) ran into
// it, and such labels side by side touched each other's fields. The
// Background companion's third box ran on under the first; a key from the
// provider setup had its box 0 px after the words before it. And table
// cells split their words at 1280 px ("OpenRo|uter", "Defaul|t",
// "regist|ered", a date in four pieces): with two keys, a key from the
// provider setup and a project with a long name, none does. And at 1024×768
// the pane scrolled sideways in Projects, Scheduler and Skills, and Key
// vault's table with three keys scrolled in its box at 1280×800: no pane and
// no table scrolls sideways at any size from the window's smallest up.
TEST_F(PageScrollWindowTest, AtBothSizesNoLabelTouchesItsFieldAndNoCellSplitsAWord) {
    ASSERT_TRUE(click("#nav-projects"));
    ASSERT_TRUE(settle({"#project-name"}));
    ASSERT_TRUE(type("#project-name", "Harbour logistics dashboard for the northern warehouses registered"));
    ASSERT_TRUE(type("#project-kind", "web"));
    ASSERT_TRUE(click("#project-save"));
    auto listed = settle({".project-list .project-name", "#project-saved"});
    ASSERT_TRUE(listed) << failure(listed.error());
    auto setup = invoke("save_provider_setup",
                        {{"input", {{"provider", "openai"}, {"method", "api_key"}, {"apiKey", "sk-e2e-layout-0001"}}}});
    ASSERT_TRUE(setup) << failure(setup.error());
    ASSERT_TRUE(click("#nav-vault"));
    ASSERT_TRUE(settle({"#vault-unlock"}));
    ASSERT_TRUE(click("#vault-unlock"));
    for (const auto& [label, secret, rows] : {std::tuple{"Work key", "sk-e2e-layout-0002", 1},
                                              std::tuple{"Second work key", "sk-e2e-layout-0003", 2},
                                              std::tuple{"Third work key", "sk-e2e-layout-0004", 3}}) {
        SCOPED_TRACE(label);
        ASSERT_TRUE(settle({"#vault-add-submit"}));
        ASSERT_TRUE(type("#vault-add-label", label));
        ASSERT_TRUE(type("#vault-add-secret", secret));
        ASSERT_TRUE(click("#vault-add-submit:not([disabled])"));
        auto added = settle({".vault-entries tbody tr:nth-child(" + std::to_string(rows) + ") .vault-label",
                             ".vault-legacy input[type='checkbox']"});
        ASSERT_TRUE(added) << failure(added.error());
    }
    // A node agent key named as the tools name theirs: it is listed in Key
    // vault and in Skills' publisher grant, whose key list widened the pane.
    ASSERT_TRUE(type("#vault-mint-agent", "kelda.claude.0035a9c1e7b24f6d8e0a"));
    ASSERT_TRUE(type("#vault-mint-label", "Claude Code on the workshop computer"));
    ASSERT_TRUE(click("#vault-mint-submit:not([disabled])"));
    auto minted = settle({"#vault-node-key-text"});
    ASSERT_TRUE(minted) << failure(minted.error());
    ASSERT_TRUE(click(".vault-key-done"));

    const std::vector<std::string> areas = {"workspace", "agents",    "teams",    "machines", "projects", "accounts",
                                            "providers", "ruvek",     "velmarr",  "memory",   "artifacts", "scheduler",
                                            "skills",    "vault",     "phone",    "settings", "advanced"};
    // From the window's smallest size up (its minimum is 1000×720).
    for (const auto& [width, height] : {std::pair{1024, 768}, std::pair{1280, 800}, std::pair{2560, 1440}}) {
        SCOPED_TRACE(width);
        auto size = driver().set_window_size(width, height);
        ASSERT_TRUE(size) << size.error();
        int labels = 0;
        int cells = 0;
        for (const std::string& area : areas) {
            SCOPED_TRACE(area);
            ASSERT_TRUE(click("#nav-" + area));
            auto opened = settle({"#nav-" + area + "[aria-current=page]", "#area-title"});
            ASSERT_TRUE(opened) << failure(opened.error());
            auto locked = texts("#vault-unlock");
            if (area == "vault" && locked && !locked->empty()) {
                ASSERT_TRUE(click("#vault-unlock"));
                ASSERT_TRUE(settle({"#vault-add-submit"}));
            }
            if (area == "ruvek") {
                ASSERT_TRUE(click("#ruvek-section-settings"));
                ASSERT_TRUE(settle({"#ruvek-settings-form"}));
            }
            // The folded panels open, as a person opens them to use their forms.
            auto folds = driver().execute(
                "for (const d of document.querySelectorAll('.frame-main details.fold')) d.open = true; return true;",
                json::array());
            ASSERT_TRUE(folds) << folds.error();
            auto laid = settle({"#area-title"});
            ASSERT_TRUE(laid) << failure(laid.error());
            auto measured = driver().execute(LABEL_FAULTS, json::array());
            ASSERT_TRUE(measured) << failure(measured.error());
            EXPECT_EQ((*measured)["faults"], json::array()) << measured->dump();
            labels += (*measured)["labels"].get<int>();
            auto split = driver().execute(CELL_WORD_FAULTS, json::array());
            ASSERT_TRUE(split) << failure(split.error());
            EXPECT_EQ((*split)["faults"], json::array()) << split->dump();
            cells += (*split)["cells"].get<int>();
            auto sideways = driver().execute(SIDEWAYS_FAULTS, json::array());
            ASSERT_TRUE(sideways) << failure(sideways.error());
            EXPECT_EQ((*sideways)["faults"], json::array()) << sideways->dump();
        }
        // The areas do hold such labels and cells: the checks had something to hold.
        EXPECT_GT(labels, 50);
        EXPECT_GT(cells, 20);
    }
}

}  // namespace page_scroll_test
}  // namespace talix::e2e
