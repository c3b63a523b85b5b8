// The permissions of the main window's pages for the shell's own commands ("plugin:..."), kept as
// data, and the opener's URL scope. The program's own commands need no grant.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace hollin::bridge {

struct Grant {
  std::string_view command;  // "plugin:<component>|<command>"
  int grants = 1;            // how many identical grants the key holds
};

// Every shell command the window "main" may call, in ascending key order; all grants are for the
// application's own pages and the window pattern "main".
std::span<const Grant> grant_table();

// Whether the page of window `window_label` may call the shell command `key`; `local` says the
// page is one of the application's own (never a remote site).
bool is_granted(std::string_view key, std::string_view window_label, bool local);

// "Command {} not allowed by ACL"
std::string not_allowed_by_acl(std::string_view key);

// A glob of the window and scope patterns: `*` matches any run of characters, `?` any one.
bool glob_match(std::string_view pattern, std::string_view text);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
std::span<const std::string_view> opener_url_scope();

// Ok when `url` lies in the opener's scope, else "Not allowed to open url {url}{ with <program>}".
Status check_open_url(std::string_view url, const std::optional<std::string>& with);

}  // namespace hollin::bridge
