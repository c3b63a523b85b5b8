// End to end: the window by keyboard alone, with real key presses (WebDriver actions): the boot
// wizard and the icon picker take focus as they open and keep it, Escape closes them and focus is
// back on the button that opened them; the server choosers work as list boxes (the arrows, Home,
// End, Enter, Space and Escape); the nickname editor puts the caret in its field and Escape
// cancels it.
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

}  // namespace
}  // namespace hollin::e2e
