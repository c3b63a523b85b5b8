// Payloads of the events sent to the page. Every payload but download-progress is a sorted-key
// object (nlohmann::json), so its keys reach the page in ascending byte order; download-progress
// keeps its record order and writes `percent` as a 32-bit float.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace hollin::bridge::events {

// An ordered object whose floating-point numbers are 32-bit, so `percent` is written in its
// shortest float form.
using F32Json = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                     std::uint64_t, float>;

// received / total * 100 in 32-bit floats; 0 when the total is 0 or unknown.
float download_percent(uint64_t downloaded, uint64_t total);

F32Json download_progress(float percent, uint64_t downloaded, uint64_t total);
nlohmann::json ship_log(const std::string& line, const std::string& pier_path);
// The lines of a key-file download, which belong to no pier yet.
nlohmann::json ship_log_line_only(const std::string& line);
nlohmann::json ship_ready(const std::string& pier_path, uint16_t port);
nlohmann::json ship_code(const std::string& code, const std::string& pier_path);
nlohmann::json ship_exited(const std::string& pier_path);
nlohmann::json ship_azimuth_name(const std::string& azimuth_name, const std::string& pier_path);
nlohmann::json ship_nickname_updated(const std::string& nickname, const std::string& pier_path);
nlohmann::json ship_icon_updated(const std::string& pier_path, const std::string& ship_icon);
nlohmann::json ship_size_updated(const std::string& pier_path, uint64_t pier_size_bytes);
// memory-schedule-updated: a schedule stored, one cleared, or all of a ship's cleared.
nlohmann::json schedule_stored(const std::string& op, const std::string& pier_path);
nlohmann::json schedule_cleared(const std::string& op, const std::string& pier_path);
nlohmann::json schedules_cleared_all(const std::string& pier_path);
nlohmann::json memory_op_done(const std::string& pier_path, const std::string& op,
                              const std::optional<std::string>& error);
nlohmann::json runtime_update_done(const std::string& pier_path, const std::optional<std::string>& error);

// What an event that tells only a newest state is about, so that only its newest payload need wait
// for the page (EventQueue): the pier path of a ship's address (`ship-ready`), access
// code, names, icon or size, and "" for `download-progress`, whose events carry nothing that tells
// two downloads apart (the wizard's bar shows the newest). None for every other event, which the
// page must get every one of: a ship's exit (the wizard tells an exit before the ship was up),
// schedule changes, the end of an operation, and anything unknown or without its pier key.
std::optional<std::string> newest_state_subject(std::string_view name, std::string_view payload_json);

// The self-update's progress channels: events named this and a name the page chose. Their messages
// are Started, one Progress per chunk received ({"data":{"chunkLength":n},"event":"Progress"}) and
// Finished.
inline constexpr std::string_view kUpdaterProgressPrefix = "updater-progress-";
nlohmann::json updater_progress(uint64_t chunk_length);
// The chunk length of a Progress message of such a channel, which only adds to the count the page
// keeps, so that messages waiting for the page may be summed into one (EventQueue). None for every
// other event and message, which must arrive as sent.
std::optional<uint64_t> progress_chunk_length(std::string_view name, std::string_view payload_json);

}  // namespace hollin::bridge::events
