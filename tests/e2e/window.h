// The real program in its window, for the end-to-end tests: started with --automation through
// WebKitWebDriver, with a private data folder, a registry written before the start and the fake
// runtime first on PATH. Helpers find elements as a person would (by text, role or CSS), click,
// type, read text, call commands from the page and send events through the automation hooks.
// Waits go through test::wait_until with a deadline.
//
//   auto w = AppWindow::start();
//   w->write_registry({ship});        // before open()
//   ASSERT_TRUE(w->open().ok());
//   auto stop = w->find_role("button", "Stop");
//   w->click(*stop);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/fd.h"
#include "platform/result.h"
#include "state/ship_info.h"
#include "support/test_support.h"
#include "webdriver.h"

namespace hollin::e2e {

class AppWindow {
 public:
  // A sandbox folder (data, cache, config, piers, and bin/urbit as the fake runtime) and a
  // driver; no window yet. `env` adds to the program's environment.
  static Result<std::unique_ptr<AppWindow>> start(const std::map<std::string, std::string>& env = {});
  ~AppWindow();

  // The sandbox's folder for a pier named `name`.
  std::string pier(const std::string& name) const;
  // The program's application data folder.
  std::string data_dir() const;
  // Where the program writes the ship log of `pier_path`.
  std::string ship_log_file(const std::string& pier_path) const;
  // The registry file as the program reads it at start.
  void write_registry(const std::vector<ShipInfo>& ships) const;

  // Starts the program (or `program`, which runs it in the end); answers once the page's frame is
  // on screen.
  Status open(const std::string& program = HOLLIN_BINARY);
  // Closes the window as a person does and waits for the program to end by itself (running ships
  // are left alone, as on a normal exit). Fails when it does not (the driver ends it then), and
  // when its web engine's network process, which writes out the page's local storage, is still
  // there once the program has gone: a program started right after might read the storage first.
  Status close();
  Status restart();
  // Starts the program once more on the same sandbox as a person does from the desktop: not
  // through the driver and without automation, its standard error piped. `program` is another
  // copy of it (an installed one) when given; `env` adds to its environment.
  Result<Child> start_again(const std::optional<std::string>& program = std::nullopt,
                            const std::map<std::string, std::string>& env = {}) const;

  // Scripts in the page: the value of a synchronous body, or what an asynchronous one passes to
  // its callback (the last argument).
  Result<nlohmann::json> run(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  Result<nlohmann::json> run_async(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // A command invoked from the page: {"ok": true, "value": ...} or {"ok": false, "error": ...}.
  nlohmann::json invoke(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());

  // Sends `lines` as ship-log lines of `pier_path` through the program's one emitter, after
  // `delay` (so the page can be away when they go out).
  Status send_ship_log(const std::string& pier_path, const std::vector<std::string>& lines,
                       std::chrono::milliseconds delay = std::chrono::milliseconds(0));

  // Sends `count` events named `event` with `payload` from a native worker thread, as the
  // program's own senders do. Never use it for ship-log lines: send_ship_log goes the real way.
  Status emit(const std::string& event, const nlohmann::json& payload, unsigned count = 1);

  // Elements. `within` narrows the search to the inside of an element.
  Result<Element> find(const std::string& css);
  Result<std::vector<Element>> find_all(const std::string& css);
  // The innermost element whose text, blanks collapsed, is exactly `text`.
  Result<Element> find_text(const std::string& text, const std::optional<Element>& within = std::nullopt);
  // An element of an ARIA role (explicit, or the implicit one of its tag) whose accessible name
  // (aria-label, else its text) is `name`.
  Result<Element> find_role(const std::string& role, const std::string& name,
                            const std::optional<Element>& within = std::nullopt);
  Status click(const Element& e);
  Status double_click(const Element& e, std::chrono::milliseconds gap = std::chrono::milliseconds(120));
  // Waits (up to `timeout`) for an enabled button named `name`, then clicks it: a button may still
  // be on its way (a re-render, a page move), disabled, busy or covered for a moment.
  Status click_button(const std::string& name, const std::optional<Element>& within = std::nullopt,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Status type(const Element& e, const std::string& text);
  // Sets an input's or drop-down's value the way the page's own handlers hear it, then sends
  // `event` ("input" or "change"): for fields such as the time field, whose parts WebDriver cannot
  // type into reliably.
  Status set_value(const Element& e, const std::string& value, const std::string& event);
  Result<std::string> text(const Element& e);
  // What the clipboard holds, read through a click of the user's (the page may read it only so).
  Result<std::string> read_clipboard();

  // Resizes the window and waits until the page's viewport has that size and has been laid out.
  Status resize(int width, int height);
  // Real key presses to whatever has focus (see WebDriver::press_keys).
  Status press(const std::vector<std::string>& keys, bool shift = false);

  // Writes what the window shows as a PNG file (for looking at a failure).
  Status save_screenshot(const std::string& path);

  WebDriver& driver() { return *driver_; }
  // The program of the open session (0 when it was not found).
  pid_t program() const { return program_; }

 private:
  AppWindow() = default;
  Result<Element> element_from(Result<nlohmann::json> r, const std::string& what);

  std::unique_ptr<test::TempDir> dir_;
  std::map<std::string, std::string> env_;  // what the program's environment adds
  std::unique_ptr<WebDriver> driver_;
  bool open_ = false;
  pid_t program_ = 0;  // the program of the open session, when found
  Fd program_end_;     // its pidfd: readable once it has ended
};

// A test suite on one sandbox and driver; each test starts the program afresh and ends it. The
// suite gives the registry written before the first start, and may add to the program's
// environment:
//   class Shell : public WindowTest<Shell> {
//    public:
//     static std::vector<ShipInfo> registry(const AppWindow& w);
//     static std::map<std::string, std::string> environment();  // optional
//   };
template <class Suite>
class WindowTest : public ::testing::Test {
 protected:
  static std::map<std::string, std::string> suite_environment() {
    if constexpr (requires { Suite::environment(); })
      return Suite::environment();
    else
      return {};
  }
  static void SetUpTestSuite() {
    auto w = AppWindow::start(suite_environment());
    ASSERT_TRUE(w.ok()) << w.error();
    window_ = std::move(w).value().release();
    window_->write_registry(Suite::registry(*window_));
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(window_, nullptr);
    auto s = window_->open();
    ASSERT_TRUE(s.ok()) << s.error();
  }
  void TearDown() override {
    if (window_ != nullptr) (void)window_->close();
  }

  // A script's value; a failed script fails the test and gives null.
  static nlohmann::json run(const std::string& body, const nlohmann::json& args = nlohmann::json::array()) {
    auto r = window_->run(body, args);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : nlohmann::json();
  }

  // The card of the ship shown as `name`.
  static Result<Element> card(const std::string& name) { return window_->find_role("article", name); }
  // Clicks the button named `name` once it is there and enabled; a missing one fails the test.
  static void click_button(const std::string& name, const std::optional<Element>& within = std::nullopt) {
    auto c = window_->click_button(name, within);
    ASSERT_TRUE(c.ok()) << c.error();
  }

  inline static AppWindow* window_ = nullptr;
};

}  // namespace hollin::e2e
