// End to end: the window by keyboard alone, with real key presses (WebDriver actions): the boot
// wizard and the icon picker take focus as they open and keep it, Escape closes them and focus is
// back on the button that opened them; each new page of the wizard takes focus on its first field
// or main button; the server choosers work as list boxes (the arrows, Home, End, Enter, Space and
// Escape); the nickname editor puts the caret in its field, Escape cancels it, and focus is back on
// its button after a save, however Save was pressed; the read-only first field of a wizard page
// shows a ring as the page opens; a ship's log box is a focus stop that its keys scroll, at the
// window's own size and at 1280 x 800.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "journey_steps.h"
#include "support/test_support.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

class Keyboard : public WindowTest<Keyboard> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    std::vector<ShipInfo> ships;
    for (const char* name : {"zod", "bus", "nec"}) {
      ShipInfo s;
      s.name = std::string("~") + name;
      s.azimuthName = s.name;
      s.pierPath = w.pier(name);
      ships.push_back(s);
    }
    return ships;
  }

 protected:
  void SetUp() override {
    WindowTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_OK(steps::wait_for("the cards", [] { return card("~nec").ok(); }));
  }

  // Where focus is: inside the element, the element itself, or elsewhere (with what has it).
  static std::string focus_relative_to(const Element& e) {
    json r = run(R"JS(
      const at = document.activeElement;
      if (at === arguments[0]) return "on";
      if (arguments[0].contains(at)) return "inside";
      return "elsewhere: " + (at ? at.tagName + " " + (at.textContent || "").trim() : "none");
    )JS",
                 json::array({e.ref()}));
    return r.is_string() ? r.get<std::string>() : r.dump();
  }
  // Gives `e` focus as a person reaching it with Tab would have it.
  static void focus(const Element& e) { run("arguments[0].focus(); return null;", json::array({e.ref()})); }
  static void press(const std::vector<std::string>& keys, bool shift = false) {
    ASSERT_OK(window_->press(keys, shift));
  }

  // The boot wizard, opened by Enter on "+ Boot New Server".
  static Result<Element> open_wizard_by_keys() {
    auto opener = window_->find_role("button", "+ Boot New Server");
    if (!opener.ok()) return std::move(opener).take_error();
    focus(*opener);
    HOLLIN_TRY(window_->press({keys::kEnter}));
    Result<Element> dialog = Err("not open");
    HOLLIN_TRY(steps::wait_for("the wizard", [&] {
      dialog = window_->find_role("dialog", "Boot New Server");
      return dialog.ok();
    }));
    return dialog;
  }

  // The nickname editor of the card `name`, opened by Enter on its button.
  struct NicknameEditor {
    Element card, button, field;
  };
  static Result<NicknameEditor> open_nickname_editor(const std::string& name) {
    auto c = card(name);
    if (!c.ok()) return std::move(c).take_error();
    auto edit = window_->find_role("button", "Edit nickname", *c);
    if (!edit.ok()) return std::move(edit).take_error();
    focus(*edit);
    HOLLIN_TRY(window_->press({keys::kEnter}));
    Result<Element> field = Err("no field");
    HOLLIN_TRY(steps::wait_for("the nickname field", [&] {
      field = window_->find_role("textbox", "Server nickname", *c);
      return field.ok();
    }));
    return NicknameEditor{*c, *edit, *field};
  }
};

TEST_F(Keyboard, DialogsTakeTheKeyboardKeepItAndGiveItBack) {
  struct Case {
    std::string dialog;
    std::function<Result<Element>()> opener;
  };
  const Case cases[] = {
      {"Boot New Server", [] { return window_->find_role("button", "+ Boot New Server"); }},
      {"Choose Server Icon", [] {
         auto c = card("~bus");
         if (!c.ok()) return c;
         return window_->find_role("button", "Icon", *c);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dialog);
    auto opener = c.opener();
    ASSERT_TRUE(opener.ok()) << opener.error();
    focus(*opener);
    press({keys::kEnter});
    Result<Element> dialog = Err("not open");
    ASSERT_OK(steps::wait_for("the dialog", [&] {
      dialog = window_->find_role("dialog", c.dialog);
      return dialog.ok();
    }));
    EXPECT_NE(focus_relative_to(*dialog).rfind("elsewhere", 0), 0u) << focus_relative_to(*dialog);
    for (int i = 0; i < 30; ++i) {
      press({keys::kTab}, i % 4 == 3);  // now and then backwards
      ASSERT_EQ(focus_relative_to(*dialog), "inside") << "after Tab " << i + 1;
    }
    press({keys::kEscape});
    ASSERT_OK(steps::wait_for("the dialog to close", [&] { return !window_->find_role("dialog", c.dialog).ok(); }));
    EXPECT_EQ(focus_relative_to(*c.opener()), "on");
  }
}

TEST_F(Keyboard, EscapeClosesTheServerChooser) {
  ASSERT_OK(steps::open_view(*window_, "Server Information"));
  auto chooser = window_->find(".drop-down-button");
  ASSERT_TRUE(chooser.ok()) << chooser.error();
  focus(*chooser);
  press({keys::kEnter});
  ASSERT_OK(steps::wait_for("the list of servers", [] { return window_->find_role("listbox", "Servers").ok(); }));
  press({keys::kTab});
  press({keys::kEscape});
  ASSERT_OK(steps::wait_for("the list to close", [] { return !window_->find_role("listbox", "Servers").ok(); }));
  EXPECT_EQ(focus_relative_to(*chooser), "on");
}

TEST_F(Keyboard, NicknameEditorPutsTheCaretInItsField) {
  auto editor = open_nickname_editor("~zod");
  ASSERT_TRUE(editor.ok()) << editor.error();
  EXPECT_EQ(focus_relative_to(editor->field), "on");
  // A space typed goes into the field; the editor stays open.
  press({"M", "y", " ", "z", "o", "d"});
  EXPECT_EQ(run("return arguments[0].value;", json::array({editor->field.ref()})), "My zod");
  EXPECT_TRUE(window_->find_role("textbox", "Server nickname", editor->card).ok());
}

TEST_F(Keyboard, ServerChoosersTakeTheArrowsAndLeaveThePageWhereItIs) {
  struct Case {
    std::string view;
    std::string chooser;
  };
  for (const Case& c : {Case{"Scheduler", ".scheduler-choice .drop-down-button"},
                        Case{"Server Information", ".server-chooser .drop-down-button"}}) {
    SCOPED_TRACE(c.view);
    ASSERT_OK(steps::open_view(*window_, c.view));
    auto chooser = window_->find(c.chooser);
    ASSERT_TRUE(chooser.ok()) << chooser.error();
    auto focused = [] {
      json r = run("return (document.activeElement?.textContent || '').trim();");
      return r.is_string() ? r.get<std::string>() : r.dump();
    };
    auto scrolled = [] { return run("return [document.querySelector('.app-main').scrollTop, window.scrollY];"); };
    // The button's hint is its whole text.
    auto chosen = [&] {
      json t = run("return arguments[0].title;", json::array({chooser->ref()}));
      return t.is_string() ? t.get<std::string>() : t.dump();
    };
    const json before = scrolled();
    focus(*chooser);

    // Down opens the list at the chosen entry; the arrows, End and Home move through it.
    press({keys::kArrowDown});
    ASSERT_OK(steps::wait_for("the list of servers", [] { return window_->find_role("listbox", "Servers").ok(); }));
    ASSERT_OK(steps::wait_for("focus on the chosen entry", [&] { return focused().find("~zod") != std::string::npos; }));
    press({keys::kArrowDown, keys::kArrowDown, keys::kArrowDown});
    EXPECT_NE(focused().find("~nec"), std::string::npos) << focused();
    press({keys::kHome});
    EXPECT_NE(focused().find("~zod"), std::string::npos) << focused();
    press({keys::kEnd, keys::kArrowUp});
    EXPECT_NE(focused().find("~bus"), std::string::npos) << focused();
    EXPECT_EQ(scrolled(), before);

    // Enter chooses; focus is back on the button.
    press({keys::kEnter});
    ASSERT_OK(steps::wait_for("the list to close", [] { return !window_->find_role("listbox", "Servers").ok(); }));
    EXPECT_EQ(focus_relative_to(*chooser), "on");
    ASSERT_OK(steps::wait_for("~bus chosen", [&] { return chosen().find("~bus") != std::string::npos; })) << chosen();

    // Space chooses too, and Escape closes without a choice.
    press({keys::kEnter});
    ASSERT_OK(steps::wait_for("the list of servers", [] { return window_->find_role("listbox", "Servers").ok(); }));
    press({keys::kEnd, " "});
    ASSERT_OK(steps::wait_for("~nec chosen", [&] { return chosen().find("~nec") != std::string::npos; })) << chosen();
    EXPECT_EQ(focus_relative_to(*chooser), "on");
    press({keys::kArrowUp});
    ASSERT_OK(steps::wait_for("the list of servers", [] { return window_->find_role("listbox", "Servers").ok(); }));
    press({keys::kHome, keys::kEscape});
    ASSERT_OK(steps::wait_for("the list to close", [] { return !window_->find_role("listbox", "Servers").ok(); }));
    EXPECT_NE(chosen().find("~nec"), std::string::npos) << chosen();
    EXPECT_EQ(focus_relative_to(*chooser), "on");
    EXPECT_EQ(scrolled(), before);
  }
}

TEST_F(Keyboard, EscapeCancelsTheNicknameEditor) {
  auto editor = open_nickname_editor("~bus");
  ASSERT_TRUE(editor.ok()) << editor.error();
  press({"x", keys::kEscape});
  ASSERT_OK(steps::wait_for("the editor to close", [&] {
    return !window_->find_role("textbox", "Server nickname", editor->card).ok();
  }));
  EXPECT_EQ(focus_relative_to(editor->button), "on");
  EXPECT_TRUE(window_->find_role("heading", "~bus", editor->card).ok());
}

TEST_F(Keyboard, NicknameSaveGivesFocusBackToTheEditorButton) {
  // The other tests know the ship by its own name: it gets it back however this test ends.
  struct NameBack {
    ~NameBack() {
      json back = window_->invoke("set_server_nickname", {{"pierPath", window_->pier("nec")}, {"nickname", ""}});
      EXPECT_EQ(back.value("ok", false), true) << back.dump();
    }
  } name_back;
  auto editor = open_nickname_editor("~nec");
  ASSERT_TRUE(editor.ok()) << editor.error();
  press({"H", "o", "m", "e", keys::kEnter});
  ASSERT_OK(steps::wait_for("the editor to close", [&] {
    return !window_->find_role("textbox", "Server nickname", editor->card).ok();
  }));
  EXPECT_EQ(focus_relative_to(editor->button), "on");
  ASSERT_OK(steps::wait_for("the new name", [] { return card("Home").ok(); }));
  // The record's return draws the card again; focus stays, and Tab goes on inside the card.
  auto home = card("Home");
  ASSERT_TRUE(home.ok()) << home.error();
  EXPECT_EQ(focus_relative_to(*window_->find_role("button", "Edit nickname", *home)), "on");
  press({keys::kTab});
  EXPECT_EQ(focus_relative_to(*home), "inside");
}

TEST_F(Keyboard, NicknameSaveClickedOrPressedWithSpaceGivesFocusBackToTheEditorButton) {
  struct Case {
    std::string how, ship, nickname;
    // Takes Save from the field the caret is in.
    std::function<void(const Element& field, const Element& save)> save;
  };
  const Case cases[] = {
      {"the pointer", "bus", "Work",
       [](const Element&, const Element& save) { ASSERT_OK(window_->click(save)); }},
      {"Space after Tab", "nec", "Play",
       [](const Element&, const Element& save) {
         press({keys::kTab});
         ASSERT_EQ(focus_relative_to(save), "on");
         press({" "});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // The other tests know the ship by its own name: it gets it back however this test ends.
    struct NameBack {
      std::string pier;
      ~NameBack() {
        json back = window_->invoke("set_server_nickname", {{"pierPath", pier}, {"nickname", ""}});
        EXPECT_EQ(back.value("ok", false), true) << back.dump();
      }
    } name_back{window_->pier(c.ship)};
    auto editor = open_nickname_editor("~" + c.ship);
    ASSERT_TRUE(editor.ok()) << editor.error();
    std::vector<std::string> typed;
    for (char ch : c.nickname) typed.emplace_back(1, ch);
    press(typed);
    auto save = window_->find_role("button", "Save", editor->card);
    ASSERT_TRUE(save.ok()) << save.error();
    c.save(editor->field, *save);
    if (HasFatalFailure()) return;
    ASSERT_OK(steps::wait_for("the editor to close", [&] {
      return !window_->find_role("textbox", "Server nickname", editor->card).ok();
    }));
    ASSERT_OK(steps::wait_for("the new name", [&] { return card(c.nickname).ok(); }));
    auto renamed = card(c.nickname);
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    auto button = window_->find_role("button", "Edit nickname", *renamed);
    ASSERT_TRUE(button.ok()) << button.error();
    EXPECT_EQ(focus_relative_to(*button), "on");
  }
}

TEST_F(Keyboard, ReadOnlyFirstFieldsShowARingAsTheirPageOpens) {
  struct Page {
    std::string button, field;
  };
  const Page pages[] = {{"🌑 Boot New Free Comet", "wizard-comet-folder"},
                        {"🔑 Boot Server from Key File", "wizard-key-file"},
                        {"📂 Boot Existing Server", "wizard-pier-folder"}};
  for (const auto& [width, height] : {std::pair{800, 600}, std::pair{1280, 800}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_OK(window_->resize(width, height));
    for (const Page& page : pages) {
      SCOPED_TRACE(page.field);
      auto dialog = open_wizard_by_keys();
      ASSERT_TRUE(dialog.ok()) << dialog.error();
      auto choice = window_->find_role("button", page.button, *dialog);
      ASSERT_TRUE(choice.ok()) << choice.error();
      focus(*choice);
      press({keys::kEnter});
      ASSERT_OK(steps::wait_for("focus on " + page.field, [&] {
        return run("return document.activeElement ? document.activeElement.id : '';") == page.field;
      }));
      json ring = run("const at = document.activeElement; const s = getComputedStyle(at);"
                      "return [at.readOnly, at.matches(':focus-visible'), s.outlineStyle, s.outlineWidth];");
      EXPECT_EQ(ring, json::array({true, true, "solid", "2px"}));
      ASSERT_OK(steps::close_wizard(*window_));
    }
  }
}

TEST_F(Keyboard, EachNewWizardPageTakesFocusOnItsFirstFieldOrMainButton) {
  auto dialog = open_wizard_by_keys();
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  auto focused_id_or_text = [] {
    json r = run("const at = document.activeElement; return at ? (at.id || (at.textContent || '').trim()) : '';");
    return r.is_string() ? r.get<std::string>() : r.dump();
  };
  // A page's control reached as a person reaching it with Tab would have it, and taken by Enter.
  auto enter_on = [&](const std::string& name) {
    auto b = window_->find_role("button", name, *dialog);
    ASSERT_TRUE(b.ok()) << b.error();
    focus(*b);
    press({keys::kEnter});
  };
  auto expect_focus = [&](const std::string& page, const std::string& on) {
    ASSERT_OK(steps::wait_for(page + " with focus on " + on, [&] { return focused_id_or_text() == on; }))
        << focused_id_or_text();
  };
  auto answer_chooser = [](const std::string& path) {
    json r = window_->invoke("plugin:automation|dialog_answer", {{"answer", path}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
  };
  const std::string folder = window_->pier("comets");
  const std::string runtime = window_->pier("bin") + "/urbit";

  enter_on("🌑 Boot New Free Comet");
  expect_focus("the setup page", "wizard-comet-folder");
  // From the field on by Tab alone: Browse (its chooser answers), the name field, whose Enter is Next.
  answer_chooser(folder);
  press({keys::kTab, keys::kEnter});
  ASSERT_OK(steps::wait_for("the folder chosen", [&] {
    return run("return document.getElementById('wizard-comet-folder').value;") == folder;
  }));
  press({keys::kTab, keys::kEnter});
  expect_focus("the download page", "Download Runtime");
  press({keys::kTab}, true);
  press({keys::kEnter});
  expect_focus("the setup page again", "wizard-comet-folder");
  press({keys::kTab, keys::kTab, keys::kEnter});
  expect_focus("the download page again", "Download Runtime");
  answer_chooser(runtime);
  press({keys::kTab, keys::kEnter});
  expect_focus("the boot page", "Boot Server 🚀");

  ASSERT_OK(steps::close_wizard(*window_));
  ASSERT_OK(steps::open_wizard(*window_));
  dialog = window_->find_role("dialog", "Boot New Server");
  ASSERT_TRUE(dialog.ok()) << dialog.error();
  enter_on("🔑 Boot Server from Key File");
  expect_focus("the key page", "wizard-key-file");
  enter_on("← Back");
  expect_focus("the welcome page", "🌑 Boot New Free Comet");
  enter_on("📂 Boot Existing Server");
  expect_focus("the existing page", "wizard-pier-folder");
  enter_on("← Back");
  expect_focus("the welcome page", "🌑 Boot New Free Comet");
  ASSERT_OK(steps::close_wizard(*window_));
}

TEST_F(Keyboard, LogBoxIsAFocusStopThatItsKeysScrollAndFollowAgain) {
  const std::string pier = window_->pier("zod");
  auto zod = card("~zod");
  ASSERT_TRUE(zod.ok()) << zod.error();
  ASSERT_OK(steps::open_card_panel(*window_, *zod, "Terminal"));
  Result<Element> box = Err("no box");
  ASSERT_OK(steps::wait_for("the log box", [&] {
    box = window_->find_role("log", "Ship log", *zod);
    return box.ok();
  }));
  int sent = 0;
  // Sends `n` more lines and answers the newest.
  auto send = [&](int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back("zod line " + std::to_string(sent++));
    auto s = window_->send_ship_log(pier, lines);
    EXPECT_TRUE(s.ok()) << s.error();
    return lines.back();
  };
  // Where the box is, and whether it shows `newest` as its last row at its bottom.
  auto state = [&](const std::string& newest = "") {
    return run(R"JS(
      const box = arguments[0];
      const rows = box.querySelectorAll(".log-line");
      return { top: box.scrollTop, most: box.scrollHeight - box.clientHeight, view: box.clientHeight,
               page: document.querySelector(".app-main").scrollTop,
               atBottom: box.scrollHeight - box.scrollTop - box.clientHeight <= 4,
               newest: rows.length > 0 && rows[rows.length - 1].textContent === arguments[1] };
    )JS",
               json::array({box->ref(), newest}));
  };
  auto wait_following = [&](const std::string& newest) {
    ASSERT_OK(steps::wait_for("the box at " + newest, [&] {
      json s = state(newest);
      return s["atBottom"] == true && s["newest"] == true;
    })) << state(newest).dump();
  };

  for (const auto& [width, height] : {std::pair{800, 600}, std::pair{1280, 800}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    ASSERT_OK(window_->resize(width, height));
    wait_following(send(80));

    // Tab from the last panel button reaches the box, which shows its ring.
    auto last_panel = window_->find_role("button", "Maintenance Scheduler ▼", *zod);
    ASSERT_TRUE(last_panel.ok()) << last_panel.error();
    focus(*last_panel);
    press({keys::kTab});
    ASSERT_EQ(focus_relative_to(*box), "on");
    json ring = run("const s = getComputedStyle(arguments[0]);"
                    "return [arguments[0].matches(':focus-visible'), s.outlineStyle, s.outlineWidth];",
                    json::array({box->ref()}));
    EXPECT_EQ(ring, json::array({true, "solid", "2px"}));
    const json page = state()["page"];

    // Up leaves the newest line: new lines come and the view stays where it is.
    press({keys::kArrowUp, keys::kArrowUp, keys::kArrowUp});
    json up = state();
    EXPECT_LT(up["top"].get<double>(), up["most"].get<double>() - 20) << up.dump();
    send(5);
    ASSERT_OK(steps::wait_for("the box to grow", [&] { return state()["most"] > up["most"]; }));
    EXPECT_EQ(state()["top"], up["top"]);

    // End follows again.
    press({keys::kEnd});
    wait_following(send(5));

    // Page Up and Home go back through the lines; Page Down to the bottom follows again.
    press({keys::kPageUp});
    json paged = state();
    EXPECT_LT(paged["top"].get<double>(), paged["most"].get<double>() - paged["view"].get<double>() / 2) << paged.dump();
    press({keys::kHome});
    EXPECT_EQ(state()["top"], 0);
    EXPECT_EQ(run("return arguments[0].querySelector('.log-line').textContent;", json::array({box->ref()})),
              "zod line 0");
    for (int i = 0; i < 40 && state()["atBottom"] != true; ++i) {
      double before = state()["top"];
      press({keys::kPageDown});
      EXPECT_GT(state()["top"].get<double>(), before);
    }
    wait_following(send(5));
    EXPECT_EQ(focus_relative_to(*box), "on");
    // Only the box moved: the page around it stayed where it was.
    EXPECT_EQ(state()["page"], page);
  }
}

}  // namespace
}  // namespace hollin::e2e
