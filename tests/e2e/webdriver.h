// A small WebDriver client for the end-to-end tests: WebKitWebDriver drives the real program
// through WebKit's automation mode.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "platform/result.h"

namespace hollin::e2e {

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

  // The script's return value (synchronous body).
  Result<nlohmann::json> execute(const std::string& body, const nlohmann::json& args = nlohmann::json::array());
  // The value the script passes to its callback, the last argument (asynchronous body).
  Result<nlohmann::json> execute_async(const std::string& body, const nlohmann::json& args = nlohmann::json::array());

 private:
  WebDriver() = default;
  Result<nlohmann::json> request(const std::string& method, const std::string& path, const nlohmann::json* body);

  Child driver_;
  int port_ = 0;
  std::string session_;
};

}  // namespace hollin::e2e
