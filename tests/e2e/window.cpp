#include "window.h"

#include <poll.h>
#include <sodium.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "commands/ships/ship_logs.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/procs.h"
#include "window_manager.h"

namespace hollin::e2e {

using nlohmann::json;

namespace {

const char* kFindText = R"JS(
  const [text, scope] = arguments;
  const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
  const matches = [...(scope || document.body).querySelectorAll("*")].filter((e) => norm(e.textContent) === text);
  return matches.find((e) => ![...e.children].some((c) => norm(c.textContent) === text)) || null;
)JS";

const char* kFindRole = R"JS(
  const [role, name, scope] = arguments;
  const implicit = {
    button: "button, input[type=button], input[type=submit]",
    heading: "h1, h2, h3, h4, h5, h6",
    link: "a[href]",
    navigation: "nav",
    article: "article",
    dialog: "dialog",
    textbox: "input:not([type]), input[type=text], textarea",
    list: "ul, ol",
    listitem: "li",
    img: "img",
  };
  const selector = "[role=" + JSON.stringify(role) + "]" + (implicit[role] ? ", " + implicit[role] : "");
  const nameOf = (e) => (e.getAttribute("aria-label") || e.textContent || "").replace(/\s+/g, " ").trim();
  return [...(scope || document).querySelectorAll(selector)].find((e) => nameOf(e) === name) || null;
)JS";

const char* kSetValue = R"JS(
  const [input, value, event] = arguments;
  const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value").set.call(input, value);
  input.dispatchEvent(new Event(event, { bubbles: true }));
  return input.value;
)JS";

const char* kPasteProbe = R"JS(
  document.getElementById("paste-probe")?.remove();
  window.__pasted = null;
  const b = document.createElement("button");
  b.id = "paste-probe";
  b.textContent = "paste probe";
  b.addEventListener("click", () => navigator.clipboard.readText().then(
    (t) => (window.__pasted = { text: t }), (e) => (window.__pasted = { error: String(e) })));
  document.body.append(b);
  return null;
)JS";

json scope_arg(const std::optional<Element>& within) { return within ? within->ref() : json(); }

// A closed window's program ends within this, with what its end waits for.
constexpr auto kProgramEnd = std::chrono::seconds(60);

}  // namespace

Result<std::unique_ptr<AppWindow>> AppWindow::start(const std::map<std::string, std::string>& env) {
  std::unique_ptr<AppWindow> w(new AppWindow);
  w->dir_ = std::make_unique<test::TempDir>();
  const test::TempDir& d = *w->dir_;
  for (const char* sub : {"data/hollin", "bin", "piers", "cache", "config"}) HOLLIN_TRY(fs::create_dir_all(d.sub(sub)));
  test::install_fake_urbit(d.sub("bin/urbit"));
  const char* path = std::getenv("PATH");
  std::map<std::string, std::string> all = {{"XDG_DATA_HOME", d.sub("data")},
                                            {"XDG_CACHE_HOME", d.sub("cache")},
                                            {"XDG_CONFIG_HOME", d.sub("config")},
                                            // The sandbox may go before the last of the program does.
                                            {"MESA_SHADER_CACHE_DISABLE", "true"},
                                            {"PATH", d.sub("bin") + ":" + (path ? path : "/usr/bin:/bin")}};
  // Under the sanitizer build the program reads what to leave out there.
  const char* ubsan = std::getenv("UBSAN_OPTIONS");
  all["UBSAN_OPTIONS"] = std::string(ubsan && *ubsan ? std::string(ubsan) + ":" : "") +
                         "suppressions=" HOLLIN_SOURCE_DIR "/tests/e2e/ubsan.supp";
  for (const auto& [name, value] : env) all[name] = value;
  w->env_ = all;
  auto driver = WebDriver::start(all);
  if (!driver.ok()) return std::move(driver).take_error();
  w->driver_ = std::make_unique<WebDriver>(std::move(driver).value());
  return w;
}

AppWindow::~AppWindow() {
  (void)close();
  driver_.reset();  // before the sandbox goes
}

std::string AppWindow::pier(const std::string& name) const { return dir_->sub("piers/" + name); }

std::string AppWindow::data_dir() const { return dir_->sub("data/hollin"); }

std::string AppWindow::ship_log_file(const std::string& pier_path) const {
  return commands::ship_logs_folder(data_dir()) + "/" + commands::ship_log_file_name(pier_path);
}

void AppWindow::write_registry(const std::vector<ShipInfo>& ships) const {
  test::write_text(data_dir() + "/hollin_ships.json", registry_to_pretty(ships));
}

Status AppWindow::open(const std::string& program) {
  HOLLIN_TRY(driver_->new_session(program, "Hollin"));
  open_ = true;
  auto programs = procs::live_children_running(driver_->pid(), path::file_name(HOLLIN_BINARY).value_or(""));
  program_ = programs.size() == 1 ? programs[0] : 0;
  program_end_ = Fd(program_ > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, program_, 0)) : -1);
  bool mounted = test::wait_until([&] {
    auto r = run("return !!document.querySelector('.app-shell');");
    return r.ok() && *r == true;
  });
  if (!mounted) return Err("the page's frame did not appear");
  return ok();
}

Status AppWindow::close() {
  if (!open_) return ok();
  open_ = false;
  // The window's close button, and the program ends by itself with whatever its end waits for.
  // Only then does the session go: the driver kills a program that is still there.
  const pid_t program = std::exchange(program_, 0);
  const Fd end = std::move(program_end_);
  const std::vector<pid_t> writers = program > 0 ? procs::live_children_running(program, "WebKitNetworkProcess")
                                                 : std::vector<pid_t>{};
  bool ended = false;
  std::vector<pid_t> left;
  if (end.valid() && ask_windows_to_close(program) > 0) {
    pollfd p{end.get(), POLLIN, 0};
    ended = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kProgramEnd).count())) == 1;
    // At once, before anything else can give them time.
    if (ended)
      for (pid_t w : writers)
        if (procs::is_live(static_cast<uint64_t>(w))) left.push_back(w);
  }
  // The driver may answer that the window had already gone.
  auto r = driver_->delete_session();
  if (!r.ok() && r.error().find("no such window") == std::string::npos) return r;
  if (!ended) return Err("the program did not end when its window was closed");
  if (!left.empty()) return Err("the program ended before its web engine's network process had");
  return ok();
}

Result<Child> AppWindow::start_again(const std::optional<std::string>& program,
                                     const std::map<std::string, std::string>& env) const {
  SpawnOptions opts;
  opts.env_set = env_;
  for (const auto& [name, value] : env) opts.env_set[name] = value;
  opts.out = Stdio::Null;
  opts.err = Stdio::Pipe;
  return spawn({program.value_or(HOLLIN_BINARY)}, opts);
}

Status AppWindow::restart() {
  HOLLIN_TRY(close());
  return open();
}

Result<json> AppWindow::run(const std::string& body, const json& args) { return driver_->execute(body, args); }

Result<json> AppWindow::run_async(const std::string& body, const json& args) {
  return driver_->execute_async(body, args);
}

json AppWindow::invoke(const std::string& cmd, const json& args) {
  auto r = driver_->invoke(cmd, args);
  if (!r.ok()) return json{{"ok", false}, {"error", "script failed: " + r.error()}};
  return *r;
}

Status AppWindow::send_ship_log(const std::string& pier_path, const std::vector<std::string>& lines,
                                std::chrono::milliseconds delay) {
  json r = invoke("plugin:automation|ship_log",
                  {{"pierPath", pier_path}, {"lines", lines}, {"delayMs", static_cast<uint64_t>(delay.count())}});
  if (r.value("ok", false) != true) return Err(r.dump());
  return ok();
}

Status AppWindow::emit(const std::string& event, const json& payload, unsigned count) {
  json r = invoke("plugin:automation|emit", {{"event", event}, {"count", count}, {"payload", payload}});
  if (r.value("ok", false) != true) return Err(r.dump());
  return ok();
}

Result<Element> AppWindow::element_from(Result<json> r, const std::string& what) {
  if (!r.ok()) return std::move(r).take_error();
  auto e = Element::from(*r);
  if (!e) return Err("no element " + what + " (" + r->dump() + ")");
  return *e;
}

Result<Element> AppWindow::find(const std::string& css) { return driver_->find(css); }

Result<std::vector<Element>> AppWindow::find_all(const std::string& css) { return driver_->find_all(css); }

Result<Element> AppWindow::find_text(const std::string& text, const std::optional<Element>& within) {
  return element_from(run(kFindText, json::array({text, scope_arg(within)})), "with text " + text);
}

Result<Element> AppWindow::find_role(const std::string& role, const std::string& name,
                                     const std::optional<Element>& within) {
  return element_from(run(kFindRole, json::array({role, name, scope_arg(within)})), role + " " + name);
}

Status AppWindow::resize(int width, int height) {
  HOLLIN_TRY(driver_->set_window_size(width, height));
  bool sized = test::wait_until([&] {
    auto r = run("return [innerWidth, innerHeight];");
    return r.ok() && *r == json::array({width, height});
  });
  if (!sized) return Err("the page did not take the size " + std::to_string(width) + "x" + std::to_string(height));
  // Two frames later the new size has been laid out and painted.
  HOLLIN_TRY(run_async("const done = arguments[arguments.length - 1];"
                       "requestAnimationFrame(() => requestAnimationFrame(() => done(null)));"));
  return ok();
}

Status AppWindow::press(const std::vector<std::string>& keys, bool shift) { return driver_->press_keys(keys, shift); }

Status AppWindow::save_screenshot(const std::string& path) {
  // Drawn by the program itself: WebDriver's screenshot can hang on a page that does not scroll.
  json r = invoke("plugin:automation|window_picture");
  if (r.value("ok", false) != true || !r["value"].is_string()) return Err("no picture: " + r.dump());
  const std::string& b64 = r["value"].get_ref<const std::string&>();
  std::string png(b64.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), b64.data(), b64.size(), nullptr, &len,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return Err("bad picture data");
  png.resize(len);
  test::write_text(path, png);
  return ok();
}

Status AppWindow::click(const Element& e) { return driver_->click(e); }
Status AppWindow::double_click(const Element& e, std::chrono::milliseconds gap) { return driver_->double_click(e, gap); }

Status AppWindow::click_button(const std::string& name, const std::optional<Element>& within,
                               std::chrono::milliseconds timeout) {
  Status last = Err("no button " + name);
  bool done = false;
  test::wait_until(
      [&] {
        auto b = find_role("button", name, within);
        if (!b.ok()) {
          last = std::move(b).take_error();
          return false;
        }
        auto enabled = run("return !arguments[0].disabled && arguments[0].getAttribute('aria-busy') !== 'true';",
                           json::array({b->ref()}));
        if (!enabled.ok() || *enabled != true) {
          last = Err("button " + name + " stayed disabled or busy");
          return false;
        }
        last = click(*b);
        // Something on top for a moment (a modal on its way out), or a re-render that replaced
        // the button: try again. Any other failure ends the wait.
        if (!last.ok() && (last.error().find("click intercepted") != std::string::npos ||
                           last.error().find("stale element") != std::string::npos))
          return false;
        done = true;
        return true;
      },
      timeout);
  if (!done && last.ok()) return Err("button " + name + " was not clicked");
  return last;
}

Status AppWindow::type(const Element& e, const std::string& text) { return driver_->send_keys(e, text); }

Status AppWindow::set_value(const Element& e, const std::string& value, const std::string& event) {
  auto r = run(kSetValue, json::array({e.ref(), value, event}));
  if (!r.ok()) return std::move(r).take_error();
  if (*r != value) return Err("the field took " + r->dump() + " for " + value);
  return ok();
}

Result<std::string> AppWindow::text(const Element& e) { return driver_->text(e); }

Result<std::string> AppWindow::read_clipboard() {
  HOLLIN_TRY(run(kPasteProbe));
  auto probe = find("#paste-probe");
  if (!probe.ok()) return std::move(probe).take_error();
  HOLLIN_TRY(click(*probe));
  json pasted;
  bool answered = test::wait_until([&] {
    auto r = run("return window.__pasted;");
    if (r.ok()) pasted = *r;
    return pasted.is_object();
  });
  (void)run("document.getElementById('paste-probe')?.remove(); return null;");
  if (!answered) return Err("the clipboard was not read");
  if (pasted.contains("error")) return Err("reading the clipboard failed: " + pasted["error"].get<std::string>());
  return pasted["text"].get<std::string>();
}

}  // namespace hollin::e2e
