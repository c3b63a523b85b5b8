// The ship's web login code through conn.c: read it, or reset it and read the new one.
#pragma once

#include <optional>
#include <string>

#include "commands/channels/conn.h"
#include "noun/noun.h"
#include "platform/result.h"
#include "state/ship_state.h"

namespace hollin::commands {

// Thread texts of the two requests (one line each, words as the ship's thread parser expects them).
inline constexpr const char* kAccessCodeThread =
    "=/  m  (strand ,vase)  ;<  our=@p  bind:m  get-our  ;<  code=@p  bind:m  (scry @p /j/code/(scot %p our))  "
    "(pure:m !>((crip (slag 1 (scow %p code)))))";
inline constexpr const char* kRecodeThread =
    "=/  m  (strand ,vase)  ;<  our=@p  bind:m  get-our  ;<  ~  bind:m  (poke [our %hood] %helm-code !>(%reset))  "
    ";<  ~  bind:m  (sleep ~s1)  ;<  code=@p  bind:m  (scry @p /j/code/(scot %p our))  "
    "(pure:m !>((crip (slag 1 (scow %p code)))))";

// The rightmost atom of the reply as text, when it is non-empty and every character lies from '!'
// to '~'.
std::optional<std::string> extract_code_from_response(const noun::Noun& reply);

// Stores the code in the first record of the pier (if any) and saves the registry (save errors are
// not reported).
void update_access_code_state(const std::string& pier_path, ShipState& state, const std::string& code);

// Commands: the current code, or a freshly reset one. The code is never logged.
Result<std::string> conn_get_access_code(ShipState& state, const std::string& pier_path);
Result<std::string> recode(ShipState& state, const std::string& pier_path);

}  // namespace hollin::commands
