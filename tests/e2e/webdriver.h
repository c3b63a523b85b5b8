// A small WebDriver client for the end-to-end tests: WebKitWebDriver drives the real program
// through WebKit's automation mode.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/result.h"

namespace hollin::e2e {

// A reference to an element of the page, as WebDriver hands it out.
struct Element {
  std::string id;
  // The JSON form that passes it to a script as an argument.
  nlohmann::json ref() const;
  // The element a script answered, if it answered one.
  static std::optional<Element> from(const nlohmann::json& value);
};

// WebDriver's codes of keys that type no text, for WebDriver::press_keys.
namespace keys {
inline const std::string kTab = "\xEE\x80\x84";        // U+E004
inline const std::string kEnter = "\xEE\x80\x87";      // U+E007
inline const std::string kShift = "\xEE\x80\x88";      // U+E008
inline const std::string kEscape = "\xEE\x80\x8C";     // U+E00C
inline const std::string kPageUp = "\xEE\x80\x8E";     // U+E00E
inline const std::string kPageDown = "\xEE\x80\x8F";   // U+E00F
inline const std::string kEnd = "\xEE\x80\x90";        // U+E010
inline const std::string kHome = "\xEE\x80\x91";       // U+E011
inline const std::string kArrowUp = "\xEE\x80\x93";    // U+E013
inline const std::string kArrowDown = "\xEE\x80\x95";  // U+E015
}  // namespace keys

class WebDriver {
 public:
  // Starts WebKitWebDriver on a free loopback port with `env` added to its environment (the
  // program it starts inherits it).
  static Result<WebDriver> start(const std::map<std::string, std::string>& env);
  ~WebDriver();
  WebDriver(WebDriver&&) = default;

  // A session on `binary --automation`; the window's page is ready when this returns.
  Status new_session(const std::string& binary, const std::string& browser_name);
  Status delete_session();
  // WebKitWebDriver's own process, whose child the program of a session is.
  pid_t pid() const { return driver_.pid(); }

  // The script's return value (synchronous body).
  Result<nlohmann::json> execute(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // The value the script passes to its callback, the last argument (asynchronous body).
  Result<nlohmann::json> execute_async(const std::string& body, const nlohmann::json& args = nlohmann::json::array());

  // A command invoked from the page through its bridge: {"ok": true, "value": ...} or
  // {"ok": false, "error": ...}.
  Result<nlohmann::json> invoke(const std::string& cmd, const nlohmann::json& args);

  // Elements by CSS selector; `find` fails when there is none.
  Result<Element> find(const std::string& css);
  Result<std::vector<Element>> find_all(const std::string& css);
  // A real click and real key presses, as a person gives them.
  Status click(const Element& e);
  Status send_keys(const Element& e, const std::string& text);
  // Two real clicks on the middle of the element, `gap` apart (an ordinary double-click is about
  // 100 to 200 ms).
  Status double_click(const Element& e, std::chrono::milliseconds gap);
  // Real key presses, one after another, to whatever has focus (WebDriver actions); with `shift`
  // each is pressed while Shift is held. A key is one character or a code of keys::.
  Status press_keys(const std::vector<std::string>& keys, bool shift = false);
  // The window's size (the page's viewport follows once the window system has resized it).
  Status set_window_size(int width, int height);
  // The page alert that is open: its text, and accepting it.
  Result<std::string> alert_text();
  Status accept_alert();
  // The element's text as rendered.
  Result<std::string> text(const Element& e);

 private:
  WebDriver() = default;
  Result<nlohmann::json> request(const std::string& method, const std::string& path, const nlohmann::json* body);

  Child driver_;
  int port_ = 0;
  std::string session_;
};

}  // namespace hollin::e2e
