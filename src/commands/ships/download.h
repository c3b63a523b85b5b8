// Fetching the runtime archive from the vendor's download server and unpacking `urbit` from it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "platform/result.h"

namespace hollin::commands {

// Where the runtime archive comes from. The default is the compiled-in download host with
// /install/linux-x86_64/latest; tests point it at a loopback server with their own trust root.
struct DownloadSource {
  std::string url;
  std::optional<std::string> ca_file;
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
};
DownloadSource default_download_source();
// The default source with another host ("https://name[:port]") in place of the compiled-in one.
DownloadSource download_source_at(std::string_view host);
DownloadSource download_source();
void set_download_source(DownloadSource source);

// Streams the archive (https only, also across redirects), sends one `download-progress` per
// body chunk, then unpacks it with extract_urbit. Gives "<dest_dir>/urbit" or an error text
// ("HTTP 404 Not Found", the client's, the unpacker's). Touches no shared state.
[[nodiscard]] Result<std::string> download_urbit(const AppHandle& app, const std::string& dest_dir);

// Unpacks the first entry named urbit, urbit.exe, urbit-* or vere-* (last path component) from a
// tar.gz held in memory to "<dest_dir>/urbit", mode 0755, by rename over any old file. The entry
// must be a regular file. "urbit binary not found in archive" when there is none.
[[nodiscard]] Result<std::string> extract_urbit(std::string_view archive, const std::string& dest_dir);

// Whether an archive entry's name marks the runtime.
bool is_runtime_entry_name(std::string_view name);

// The text of an announced length that cannot be held in memory.
std::string unreservable_text(uint64_t length);

}  // namespace hollin::commands
