/*
 * Builds the JSON payloads of the application's events and, for the queue, reads two kinds of
 * payload back from their text. The functions share no state, so they need no order among
 * themselves. EventQueue::push asks newest_state_subject first and progress_chunk_length second;
 * an event without a feed that both decline waits whole. Both readers look keys up by their exact
 * spelling, so renaming a key in a builder can silently change how its event queues.
 */
#include "bridge/events.h"

namespace hollin::bridge::events {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

float download_percent(uint64_t downloaded, uint64_t total) {
  // An unknown or empty total reports 0 instead of dividing by zero. Otherwise 50 of 200 gives 25;
  // the result is not capped, so more bytes than the total give over 100.
  if (total == 0) return 0.0f;
  return static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f;
}

F32Json download_progress(float percent, uint64_t downloaded, uint64_t total) {
  F32Json j = F32Json::object();
  j["percent"] = percent;
  j["downloaded"] = downloaded;
  j["total"] = total;
  return j;
}

nlohmann::json ship_log(const std::string& line, const std::string& pier_path) {
  return {{"line", line}, {"pier_path", pier_path}};
}

nlohmann::json ship_log_line_only(const std::string& line) { return {{"line", line}}; }

nlohmann::json ship_ready(const std::string& pier_path, uint16_t port) {
  return {{"pier_path", pier_path}, {"port", port}, {"url", "http://localhost:" + std::to_string(port)}};
}

nlohmann::json ship_code(const std::string& code, const std::string& pier_path) {
  return {{"code", code}, {"pier_path", pier_path}};
}

nlohmann::json ship_exited(const std::string& pier_path) { return {{"pier_path", pier_path}}; }

nlohmann::json ship_azimuth_name(const std::string& azimuth_name, const std::string& pier_path) {
  return {{"azimuth_name", azimuth_name}, {"pier_path", pier_path}};
}

nlohmann::json ship_nickname_updated(const std::string& nickname, const std::string& pier_path) {
  return {{"nickname", nickname}, {"pier_path", pier_path}};
}

nlohmann::json ship_icon_updated(const std::string& pier_path, const std::string& ship_icon) {
  return {{"pier_path", pier_path}, {"ship_icon", ship_icon}};
}

// The key is pierPath here but pier_path in the other ship events; newest_state_subject picks its
// key by event name to match.
nlohmann::json ship_size_updated(const std::string& pier_path, uint64_t pier_size_bytes) {
  return {{"pierPath", pier_path}, {"pierSizeBytes", pier_size_bytes}};
}

nlohmann::json schedule_stored(const std::string& op, const std::string& pier_path) {
  return {{"op", op}, {"pierPath", pier_path}, {"success", true}};
}

nlohmann::json schedule_cleared(const std::string& op, const std::string& pier_path) {
  return {{"deleted", true}, {"op", op}, {"pierPath", pier_path}, {"success", true}};
}

nlohmann::json schedules_cleared_all(const std::string& pier_path) {
  return {{"deletedAll", true}, {"pierPath", pier_path}, {"success", true}};
}

// Success is derived from the absence of an error, so the two cannot disagree; an error that holds
// empty text still counts as a failure.
nlohmann::json memory_op_done(const std::string& pier_path, const std::string& op,
                              const std::optional<std::string>& error) {
  return {{"error", text_or_null(error)}, {"op", op}, {"pier_path", pier_path}, {"success", !error.has_value()}};
}

nlohmann::json runtime_update_done(const std::string& pier_path, const std::optional<std::string>& error) {
  return {{"error", text_or_null(error)}, {"pier_path", pier_path}, {"success", !error.has_value()}};
}

std::optional<std::string> newest_state_subject(std::string_view name, std::string_view payload_json) {
  // All downloads share one subject, so a single progress event waits for them; the engaged
  // optional differs from nullopt, which would make the event wait whole.
  if (name == "download-progress") return std::string();
  const char* key = nullptr;
  if (name == "ship-size-updated") {
    key = "pierPath";
  } else if (name == "ship-ready" || name == "ship-code" || name == "ship-azimuth-name" ||
             name == "ship-nickname-updated" || name == "ship-icon-updated") {
    key = "pier_path";
  } else {
    return std::nullopt;
  }
  // With exceptions off, malformed text parses to a discarded value, which fails the object check
  // below.
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  auto pier = payload.find(key);
  if (pier == payload.end() || !pier->is_string()) return std::nullopt;
  return pier->get<std::string>();
}

// The queue also writes its sums with this: waiting chunks of 100 and 50 become one message of
// 150. Its shape must stay one that progress_chunk_length accepts.
nlohmann::json updater_progress(uint64_t chunk_length) {
  return {{"data", {{"chunkLength", chunk_length}}}, {"event", "Progress"}};
}

std::optional<uint64_t> progress_chunk_length(std::string_view name, std::string_view payload_json) {
  if (!name.starts_with(kUpdaterProgressPrefix)) return std::nullopt;
  nlohmann::json payload = nlohmann::json::parse(payload_json, nullptr, false);
  // Exactly a Progress message: anything more would be lost in a sum.
  if (!payload.is_object() || payload.size() != 2 || payload.value("event", nlohmann::json()) != "Progress")
    return std::nullopt;
  auto data = payload.find("data");
  if (data == payload.end() || !data->is_object() || data->size() != 1) return std::nullopt;
  auto length = data->find("chunkLength");
  // Negative and fractional lengths are declined, so the conversion below cannot wrap or truncate.
  if (length == data->end() || !length->is_number_unsigned()) return std::nullopt;
  return length->get<uint64_t>();
}

}  // namespace hollin::bridge::events
