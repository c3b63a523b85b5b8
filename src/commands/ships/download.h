// Fetching the runtime archive from the vendor's download server and unpacking `urbit` from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.h"
#include "platform/fd.h"
#include "platform/result.h"

namespace hollin::commands {

// What a runtime download may take at most: the archive on the wire, and the runtime unpacked.
inline constexpr uint64_t kMaxDownloadBytes = 512ull << 20;
inline constexpr uint64_t kMaxRuntimeBytes = 1ull << 30;

// Where the runtime archive comes from. The default is the compiled-in download host with
// /install/linux-x86_64/latest; tests point it at a loopback server with their own trust root
// (and may lower the caps and the stall bound).
struct DownloadSource {
  std::string url;
  std::optional<std::string> ca_file;
  // No response head, or no further body bytes, for this long ends the download. The download as
  // a whole has no time limit: a large runtime over a slow line takes as long as it takes.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  uint64_t max_download_bytes = kMaxDownloadBytes;
  uint64_t max_runtime_bytes = kMaxRuntimeBytes;
};
DownloadSource default_download_source();
// The default source with another host ("https://name[:port]") in place of the compiled-in one.
DownloadSource download_source_at(std::string_view host);
DownloadSource download_source();
void set_download_source(DownloadSource source);

// Streams the archive (https only, also across redirects) into a temporary file without a name,
// never into memory, and gives that file rewound. An answer outside 2xx gives
// `status_error(status)`; a body beyond the source's cap, announced or sent, ends the transfer
// with "The runtime download is larger than {}". `on_chunk(downloaded, total)` runs after each
// body chunk (total 0 when no length was announced).
[[nodiscard]] Result<Fd> fetch_runtime_archive(const DownloadSource& src,
                                               const std::function<std::string(int status)>& status_error,
                                               const std::function<void(uint64_t, uint64_t)>& on_chunk);

// fetch_runtime_archive with one `download-progress` per body chunk, then extract_urbit_file.
// Gives "<dest_dir>/urbit" or an error text ("HTTP 404 Not Found", the client's, the
// unpacker's). Touches no shared state.
[[nodiscard]] Result<std::string> download_urbit(const AppHandle& app, const std::string& dest_dir);

// Unpacks the first entry named urbit, urbit.exe, urbit-* or vere-* (last path component) from a
// tar.gz to "<dest_dir>/urbit", mode 0755, by rename over any old file. The entry must be a regular
// file of at most `max_bytes` ("The runtime in the archive is larger than {}", checked while
// reading too), and every byte of it must arrive ("The runtime in the archive is incomplete: {} of
// {} bytes"). The entries before it count too: the walk unpacks at most `max_bytes` and 1 MiB of
// headers in all ("The runtime archive unpacks to more than {}", said before an entry is read).
// "urbit binary not found in archive" when there is none. Nothing is left on failure.
[[nodiscard]] Result<std::string> extract_urbit_file(int archive_fd, const std::string& dest_dir,
                                                     uint64_t max_bytes = kMaxRuntimeBytes);
// The same for an archive held in memory.
[[nodiscard]] Result<std::string> extract_urbit(std::string_view archive, const std::string& dest_dir,
                                                uint64_t max_bytes = kMaxRuntimeBytes);

// The runtime is unpacked into "<dest_dir>/.urbit-download-<pid>-<n>" and renamed into place.
inline constexpr std::string_view kDownloadTempStem = ".urbit-download-";
// Removes such temporaries of downloads whose process is gone; gives their names.
std::vector<std::string> remove_leftover_downloads(const std::string& dest_dir);

// Whether an archive entry's name marks the runtime.
bool is_runtime_entry_name(std::string_view name);

}  // namespace hollin::commands
