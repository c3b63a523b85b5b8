#include "webdriver.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace hollin::e2e {

namespace {

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

size_t collect(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

// Invokes a command from the page; the callback gets {ok, value} or {ok:false, error}.
const char* kInvoke = R"JS(
  const done = arguments[arguments.length - 1];
  window.__HOLLIN__.invoke(arguments[0], arguments[1]).then(
    (value) => done({ ok: true, value: value === undefined ? null : value }),
    (error) => done({ ok: false, error: error }));
)JS";

constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

}  // namespace

nlohmann::json Element::ref() const { return {{kElementKey, id}}; }

std::optional<Element> Element::from(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains(kElementKey) || !value[kElementKey].is_string()) return std::nullopt;
  return Element{value[kElementKey].get<std::string>()};
}

Result<WebDriver> WebDriver::start(const std::map<std::string, std::string>& env) {
  WebDriver d;
  d.port_ = free_port();
  SpawnOptions opts;
  opts.env_set = env;
  opts.out = Stdio::Null;
  auto child = spawn({"WebKitWebDriver", "--port=" + std::to_string(d.port_), "--host=127.0.0.1"}, opts);
  if (!child.ok()) return std::move(child).take_error();
  d.driver_ = std::move(child).value();
  for (int i = 0; i < 200; ++i) {
    auto st = d.request("GET", "/status", nullptr);
    if (st.ok()) return d;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Err("WebKitWebDriver did not answer");
}

WebDriver::~WebDriver() {
  if (driver_.pid() > 0 && !driver_.reaped()) {
    if (!session_.empty()) (void)delete_session();
    (void)driver_.kill();
    (void)driver_.wait();
  }
}

Result<nlohmann::json> WebDriver::request(const std::string& method, const std::string& path,
                                          const nlohmann::json* body) {
  CURL* c = curl_easy_init();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string out, payload;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  if (body != nullptr) {
    payload = body->dump();
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return Err(curl_easy_strerror(rc));
  auto j = nlohmann::json::parse(out, nullptr, false);
  if (j.is_discarded()) return Err("bad WebDriver reply: " + out);
  if (status != 200) return Err("WebDriver " + std::to_string(status) + ": " + j.dump());
  return j.contains("value") ? j["value"] : nlohmann::json();
}

Status WebDriver::new_session(const std::string& binary, const std::string& browser_name) {
  nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch",
         {{"browserName", browser_name},
          {"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
  auto r = request("POST", "/session", &caps);
  if (!r.ok()) return std::move(r).take_error();
  session_ = (*r)["sessionId"].get<std::string>();
  for (int i = 0; i < 600; ++i) {
    auto ready = execute("return document.readyState === 'complete' && !!window.__HOLLIN__ && location.href;");
    if (ready.ok() && ready->is_string()) return ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Err("the page did not get ready");
}

Status WebDriver::delete_session() {
  if (session_.empty()) return ok();
  auto r = request("DELETE", "/session/" + session_, nullptr);
  session_.clear();
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Result<nlohmann::json> WebDriver::execute(const std::string& body, const nlohmann::json& args) {
  nlohmann::json req = {{"script", body}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/sync", &req);
}

Result<nlohmann::json> WebDriver::execute_async(const std::string& body, const nlohmann::json& args) {
  nlohmann::json req = {{"script", body}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/async", &req);
}

Result<nlohmann::json> WebDriver::invoke(const std::string& cmd, const nlohmann::json& args) {
  return execute_async(kInvoke, nlohmann::json::array({cmd, args}));
}

Result<Element> WebDriver::find(const std::string& css) {
  nlohmann::json req = {{"using", "css selector"}, {"value", css}};
  auto r = request("POST", "/session/" + session_ + "/element", &req);
  if (!r.ok()) return std::move(r).take_error();
  auto e = Element::from(*r);
  if (!e) return Err("no element " + css);
  return *e;
}

Result<std::vector<Element>> WebDriver::find_all(const std::string& css) {
  nlohmann::json req = {{"using", "css selector"}, {"value", css}};
  auto r = request("POST", "/session/" + session_ + "/elements", &req);
  if (!r.ok()) return std::move(r).take_error();
  std::vector<Element> out;
  for (const auto& v : *r)
    if (auto e = Element::from(v)) out.push_back(*e);
  return out;
}

Status WebDriver::click(const Element& e) {
  nlohmann::json empty = nlohmann::json::object();
  auto r = request("POST", "/session/" + session_ + "/element/" + e.id + "/click", &empty);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Status WebDriver::send_keys(const Element& e, const std::string& text) {
  nlohmann::json req = {{"text", text}};
  auto r = request("POST", "/session/" + session_ + "/element/" + e.id + "/value", &req);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Status WebDriver::double_click(const Element& e, std::chrono::milliseconds gap) {
  const nlohmann::json down = {{"type", "pointerDown"}, {"button", 0}};
  const nlohmann::json up = {{"type", "pointerUp"}, {"button", 0}};
  nlohmann::json actions = {
      {{"type", "pointerMove"}, {"duration", 0}, {"origin", e.ref()}, {"x", 0}, {"y", 0}},
      down,
      up,
      {{"type", "pause"}, {"duration", gap.count()}},
      down,
      up,
  };
  nlohmann::json req = {{"actions",
                         {{{"type", "pointer"},
                           {"id", "mouse"},
                           {"parameters", {{"pointerType", "mouse"}}},
                           {"actions", actions}}}}};
  auto r = request("POST", "/session/" + session_ + "/actions", &req);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Status WebDriver::press_keys(const std::vector<std::string>& keys, bool shift) {
  nlohmann::json actions = nlohmann::json::array();
  if (shift) actions.push_back({{"type", "keyDown"}, {"value", keys::kShift}});
  for (const auto& k : keys) {
    actions.push_back({{"type", "keyDown"}, {"value", k}});
    actions.push_back({{"type", "keyUp"}, {"value", k}});
  }
  if (shift) actions.push_back({{"type", "keyUp"}, {"value", keys::kShift}});
  nlohmann::json req = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", actions}}}}};
  auto r = request("POST", "/session/" + session_ + "/actions", &req);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Status WebDriver::set_window_size(int width, int height) {
  nlohmann::json req = {{"width", width}, {"height", height}};
  auto r = request("POST", "/session/" + session_ + "/window/rect", &req);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Result<std::string> WebDriver::alert_text() {
  auto r = request("GET", "/session/" + session_ + "/alert/text", nullptr);
  if (!r.ok()) return std::move(r).take_error();
  if (!r->is_string()) return Err("no alert text");
  return r->get<std::string>();
}

Status WebDriver::accept_alert() {
  nlohmann::json empty = nlohmann::json::object();
  auto r = request("POST", "/session/" + session_ + "/alert/accept", &empty);
  if (!r.ok()) return std::move(r).take_error();
  return ok();
}

Result<std::string> WebDriver::text(const Element& e) {
  auto r = request("GET", "/session/" + session_ + "/element/" + e.id + "/text", nullptr);
  if (!r.ok()) return std::move(r).take_error();
  if (!r->is_string()) return Err("no text");
  return r->get<std::string>();
}

}  // namespace hollin::e2e
