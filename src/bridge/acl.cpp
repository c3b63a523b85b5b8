/*
 * Decides whether a page may call a shell command and whether a URL may go to the opener, both by
 * comparison with constant tables. The command check first wants a local page and a matching
 * window label, then searches the sorted grants for the exact key. The URL check tries the scope
 * patterns one by one through the same glob matcher. A refused command yields only false, and its
 * text is built separately; a refused URL returns as an error that already holds its text.
 */
#include "bridge/acl.h"

#include <algorithm>
#include <array>

namespace hollin::bridge {

namespace {

// The resolved capability of the main window: 102 keys, ascending.
constexpr std::array<Grant, 102> kGrants{{
    {"plugin:app|bundle_type", 1},
    {"plugin:app|identifier", 1},
    {"plugin:app|name", 1},
    {"plugin:app|register_listener", 1},
    {"plugin:app|remove_listener", 1},
    {"plugin:app|shell_version", 1},
    {"plugin:app|supports_multiple_windows", 1},
    {"plugin:app|version", 1},
    {"plugin:dialog|message", 1},
    {"plugin:dialog|open", 2},
    {"plugin:dialog|save", 1},
    {"plugin:event|emit", 1},
    {"plugin:event|emit_to", 1},
    {"plugin:event|listen", 1},
    {"plugin:event|unlisten", 1},
    {"plugin:image|from_bytes", 1},
    {"plugin:image|from_path", 1},
    {"plugin:image|new", 1},
    {"plugin:image|rgba", 1},
    {"plugin:image|size", 1},
    {"plugin:menu|append", 1},
    {"plugin:menu|create_default", 1},
    {"plugin:menu|get", 1},
    {"plugin:menu|insert", 1},
    {"plugin:menu|is_checked", 1},
    {"plugin:menu|is_enabled", 1},
    {"plugin:menu|items", 1},
    {"plugin:menu|new", 1},
    {"plugin:menu|popup", 1},
    {"plugin:menu|prepend", 1},
    {"plugin:menu|remove", 1},
    {"plugin:menu|remove_at", 1},
    {"plugin:menu|set_accelerator", 1},
    {"plugin:menu|set_as_app_menu", 1},
    {"plugin:menu|set_as_help_menu_for_nsapp", 1},
    {"plugin:menu|set_as_window_menu", 1},
    {"plugin:menu|set_as_windows_menu_for_nsapp", 1},
    {"plugin:menu|set_checked", 1},
    {"plugin:menu|set_enabled", 1},
    {"plugin:menu|set_icon", 1},
    {"plugin:menu|set_text", 1},
    {"plugin:menu|text", 1},
    {"plugin:opener|open_url", 1},
    {"plugin:opener|reveal_item_in_dir", 1},
    {"plugin:path|basename", 1},
    {"plugin:path|dirname", 1},
    {"plugin:path|extname", 1},
    {"plugin:path|is_absolute", 1},
    {"plugin:path|join", 1},
    {"plugin:path|normalize", 1},
    {"plugin:path|resolve", 1},
    {"plugin:path|resolve_directory", 1},
    {"plugin:process|restart", 1},
    {"plugin:resources|close", 1},
    {"plugin:tray|get_by_id", 1},
    {"plugin:tray|new", 1},
    {"plugin:tray|remove_by_id", 1},
    {"plugin:tray|set_icon", 1},
    {"plugin:tray|set_icon_as_template", 1},
    {"plugin:tray|set_icon_with_as_template", 1},
    {"plugin:tray|set_menu", 1},
    {"plugin:tray|set_show_menu_on_left_click", 1},
    {"plugin:tray|set_temp_dir_path", 1},
    {"plugin:tray|set_title", 1},
    {"plugin:tray|set_tooltip", 1},
    {"plugin:tray|set_visible", 1},
    {"plugin:updater|check", 1},
    {"plugin:updater|download", 1},
    {"plugin:updater|download_and_install", 1},
    {"plugin:updater|install", 1},
    {"plugin:webview|get_all_webviews", 1},
    {"plugin:webview|internal_toggle_devtools", 1},
    {"plugin:webview|webview_position", 1},
    {"plugin:webview|webview_size", 1},
    {"plugin:window|activity_name", 1},
    {"plugin:window|available_monitors", 1},
    {"plugin:window|current_monitor", 1},
    {"plugin:window|cursor_position", 1},
    {"plugin:window|get_all_windows", 1},
    {"plugin:window|inner_position", 1},
    {"plugin:window|inner_size", 1},
    {"plugin:window|internal_toggle_maximize", 1},
    {"plugin:window|is_always_on_top", 1},
    {"plugin:window|is_closable", 1},
    {"plugin:window|is_decorated", 1},
    {"plugin:window|is_enabled", 1},
    {"plugin:window|is_focused", 1},
    {"plugin:window|is_fullscreen", 1},
    {"plugin:window|is_maximizable", 1},
    {"plugin:window|is_maximized", 1},
    {"plugin:window|is_minimizable", 1},
    {"plugin:window|is_minimized", 1},
    {"plugin:window|is_resizable", 1},
    {"plugin:window|is_visible", 1},
    {"plugin:window|monitor_from_point", 1},
    {"plugin:window|outer_position", 1},
    {"plugin:window|outer_size", 1},
    {"plugin:window|primary_monitor", 1},
    {"plugin:window|scale_factor", 1},
    {"plugin:window|scene_identifier", 1},
    {"plugin:window|theme", 1},
    {"plugin:window|title", 1},
}};

constexpr std::array<std::string_view, 4> kOpenerScope{"mailto:*", "tel:*", "http://*", "https://*"};

// It holds no wildcard, so only the label "main" itself passes; "main2" and "Main" do not.
constexpr std::string_view kMainWindowPattern = "main";

}  // namespace

// The span points at static constant data, so it stays valid for the whole run.
std::span<const Grant> grant_table() { return kGrants; }

bool is_granted(std::string_view key, std::string_view window_label, bool local) {
  if (!local || !glob_match(kMainWindowPattern, window_label)) return false;
  // The binary search relies on ascending byte order, so a new row must go in its sorted place or
  // existing keys may stop being found. The array's size must follow the rows too: a size too
  // large leaves empty keys at the end, which break the order.
  auto it = std::lower_bound(kGrants.begin(), kGrants.end(), key,
                             [](const Grant& g, std::string_view k) { return g.command < k; });
  // lower_bound gives the first key not less than the one sought, which may be a different key or
  // the end, hence both tests.
  return it != kGrants.end() && it->command == key;
}

std::string not_allowed_by_acl(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one back-tracking point for the last `*`.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  // Each pass either advances in the text, records a `*`, or goes back to the last one. With "a*c"
  // and "abcc", the `*` first takes nothing, then "b", and after the first "c" leaves text over,
  // "bc".
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Recording a new `*` drops the earlier one. That loses no match, because the earlier one
      // has taken as little text as it could.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      // The `*` takes one more character and the rest of the pattern starts again behind it; mark
      // only grows, so the loop ends.
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::span<const std::string_view> opener_url_scope() { return kOpenerScope; }

Status check_open_url(std::string_view url, const std::optional<std::string>& with) {
  for (auto pattern : kOpenerScope)
    if (glob_match(pattern, url)) return ok();
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) text += " with " + *with;
  return Err(std::move(text));
}

}  // namespace hollin::bridge
