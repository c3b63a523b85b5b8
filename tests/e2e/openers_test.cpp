// End to end: on a machine without the desktop's opener program, the buttons that open a folder
// or an address say so beside themselves, with what they were to open.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/ships/ship_logs.h"
#include "journey_more.h"
#include "journey_steps.h"
#include "window.h"

namespace hollin::e2e {
namespace {

using nlohmann::json;

class Openers : public WindowTest<Openers> {
 public:
  static std::vector<ShipInfo> registry(const AppWindow& w) {
    return {journey::ship_with_runtime(
        w, "nec", "mkpier\nlock\nout urbit 3.1\nout http: web interface live on http://localhost:8080\nwait-stdin\n")};
  }
  // No xdg-open to be found; the program and its runtimes are started by their full paths.
  static std::map<std::string, std::string> environment() { return {{"PATH", "/nonexistent"}}; }

 protected:
  // The error text beside the button named `button`, once there is one.
  static Result<std::string> error_beside(const std::string& button, const std::optional<Element>& within = std::nullopt) {
    std::string text;
    auto shown = steps::wait_for("an error beside " + button, [&] {
      auto b = window_->find_role("button", button, within);
      if (!b.ok()) return false;
      auto r = window_->run("return arguments[0].parentElement.querySelector('[role=alert]')?.textContent ?? null;",
                            json::array({b->ref()}));
      if (!r.ok() || !r->is_string()) return false;
      text = r->get<std::string>();
      return true;
    });
    if (!shown.ok()) return std::move(shown).take_error();
    return text;
  }
};

TEST_F(Openers, OpenLogsFolderNamesTheFolderItHadNoProgramFor) {
  ASSERT_OK(steps::open_view(*window_, "Server Information"));
  click_button("Open Logs Folder");
  auto text = error_beside("Open Logs Folder");
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "No program to open " + commands::ship_logs_folder(window_->data_dir()) + " was found (xdg-open)");
}

TEST_F(Openers, OpenLandscapeNamesTheAddressItHadNoProgramFor) {
  json r = window_->invoke("restart_ship", {{"pierPath", window_->pier("nec")}, {"loomSize", "none"}});
  ASSERT_EQ(r.value("ok", false), true) << r.dump();
  ASSERT_OK(steps::wait_card_status(*window_, "~nec", "● Running"));
  auto c = card("~nec");
  ASSERT_TRUE(c.ok()) << c.error();
  click_button("Open Landscape →", *c);
  auto text = error_beside("Open Landscape →", *c);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, "No program to open http://localhost:8080 was found (xdg-open)");
}

}  // namespace
}  // namespace hollin::e2e
