#include "commands/channels/ship_code.h"

namespace hollin::commands {

using noun::Noun;

std::optional<std::string> extract_code_from_response(const Noun& reply) {
  const Noun* n = &reply;
  while (n->is_cell()) n = &n->tail();
  const noun::Atom& a = n->as_atom();
  if (a.bit_len() == 0) return std::nullopt;
  // Printable ASCII only, which is also valid UTF-8.
  for (uint8_t c : a.bytes())
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  return std::string(a.text());
}

void update_access_code_state(const std::string& pier_path, ShipState& state, const std::string& code) {
  {
    auto ships = state.ships.lock();
    for (ShipInfo& s : *ships) {
      if (s.pierPath == pier_path) {
        s.accessCode = code;
        break;
      }
    }
  }
  (void)state.save();
}

namespace {

Result<std::string> request_code(ShipState& state, const std::string& pier_path, const char* thread) {
  // The socket is found through the folder, which may lead to another pier now.
  HOLLIN_TRY(state.check_runs_here(pier_path));
  std::optional<std::string> code;
  {
    auto reply = send_conn_request(conn_socket_path(pier_path), khan_eval_request(thread));
    if (!reply.ok()) return std::move(reply).take_error();
    code = extract_code_from_response(reply->noun);
  }
  // The reply is gone; whatever it was made of goes back to the system.
  noun::release_spare_node_memory();
  if (!code) return Err("Could not extract access code from response");
  update_access_code_state(pier_path, state, *code);
  return *code;
}

}  // namespace

Result<std::string> conn_get_access_code(ShipState& state, const std::string& pier_path) {
  return request_code(state, pier_path, kAccessCodeThread);
}

Result<std::string> recode(ShipState& state, const std::string& pier_path) {
  return request_code(state, pier_path, kRecodeThread);
}

}  // namespace hollin::commands
