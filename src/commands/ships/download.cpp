#include "commands/ships/download.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <new>

#include "platform/http.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/unicode.h"

namespace hollin::commands {
namespace {

// download-progress keeps its record's key order and a 32-bit percent, printed shortest.
using ProgressJson = nlohmann::basic_json<nlohmann::ordered_map, std::vector, std::string, bool, std::int64_t,
                                          std::uint64_t, float>;

std::mutex source_mu;
DownloadSource& current_source() {
  static DownloadSource s = default_download_source();
  return s;
}

// What the machine could hold at most; a longer announced body is refused before any allocation.
uint64_t memory_limit() {
  struct sysinfo si{};
  if (::sysinfo(&si) != 0) return UINT64_MAX;
  return (static_cast<uint64_t>(si.totalram) + static_cast<uint64_t>(si.totalswap)) * si.mem_unit;
}

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

std::string archive_text(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "archive read error";
}

}  // namespace

DownloadSource download_source_at(std::string_view host) {
  DownloadSource s;
  s.url = std::string(host) + "/install/linux-x86_64/latest";
  return s;
}

DownloadSource default_download_source() { return download_source_at(HOLLIN_DOWNLOAD_HOST); }

DownloadSource download_source() {
  std::lock_guard<std::mutex> lock(source_mu);
  return current_source();
}

void set_download_source(DownloadSource source) {
  std::lock_guard<std::mutex> lock(source_mu);
  current_source() = std::move(source);
}

std::string unreservable_text(uint64_t length) {
  return "Cannot hold the download in memory: " + std::to_string(length) + " bytes announced";
}

bool is_runtime_entry_name(std::string_view n) {
  return n == "urbit" || n == "urbit.exe" || n.substr(0, 6) == "urbit-" || n.substr(0, 5) == "vere-";
}

Result<std::string> download_urbit(const AppHandle& app, const std::string& dest_dir) {
  DownloadSource src = download_source();
  http::Request req;
  req.url = src.url;
  req.ca_file = src.ca_file;
  req.stall_timeout = src.stall_timeout;
  req.schemes = http::Schemes::HttpsOnly;

  std::string buffer;
  uint64_t total = 0, downloaded = 0;
  auto st = http::stream(
      req,
      [&](const http::Head& head) -> Status {
        if (head.status < 200 || head.status > 299) return Err("HTTP " + http::status_text(head.status));
        total = head.content_length.value_or(0);
        if (total > 0) {
          if (total > memory_limit() || total > buffer.max_size()) return Err(unreservable_text(total));
          try {
            buffer.reserve(static_cast<size_t>(total));
          } catch (const std::bad_alloc&) {
            return Err(unreservable_text(total));
          } catch (const std::length_error&) {
            return Err(unreservable_text(total));
          }
        }
        return ok();
      },
      [&](std::string_view chunk) -> Status {
        downloaded += chunk.size();
        buffer.append(chunk);
        float percent = 0.0f;
        if (total != 0) percent = static_cast<float>(downloaded) / static_cast<float>(total) * 100.0f;
        ProgressJson p;
        p["percent"] = percent;
        p["downloaded"] = downloaded;
        p["total"] = total;
        app->emit("download-progress", p);
        return ok();
      });
  if (!st) return std::move(st).take_error();
  return extract_urbit(buffer, dest_dir);
}

Result<std::string> extract_urbit(std::string_view data, const std::string& dest_dir) {
  std::string target = path::join(dest_dir, "urbit");
  std::unique_ptr<archive, ArchiveDeleter> a(archive_read_new());
  if (!a) return Err("could not create an archive reader");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) return Err(archive_text(a.get()));
  // Only gzip data is accepted, not a bare tar that the reader would also take.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) return Err("invalid gzip header");

  archive_entry* entry = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return Err("urbit binary not found in archive");
    if (r < ARCHIVE_WARN) return Err(archive_text(a.get()));
    const char* p = archive_entry_pathname(entry);
    if (!p) return Err("archive entry without a readable path");
    auto name = path::file_name(p);
    if (!name || !unicode::is_valid_utf8(*name) || !is_runtime_entry_name(*name)) continue;
    break;
  }
  // A link or a device under the runtime's name would be written as something else than a program.
  if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr)
    return Err(std::string("the runtime entry in the archive is not a regular file: ") + archive_entry_pathname(entry));

  // Written beside the old runtime and renamed over it, so a running old runtime keeps its file.
  std::string tmp = path::join(dest_dir, ".urbit-download-XXXXXX");
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return Err(last_os_error());
  Fd fd(raw);
  auto fail = [&](std::string text) -> Result<std::string> {
    fd.reset();
    ::unlink(tmp.c_str());
    return Err(std::move(text));
  };
  char buf[65536];
  for (;;) {
    la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
    if (n < 0) return fail(archive_text(a.get()));
    if (n == 0) break;
    if (auto w = write_all(fd.get(), std::string_view(buf, static_cast<size_t>(n))); !w) return fail(w.error());
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error());
  if (::fchmod(fd.get(), 0755) != 0) return fail(last_os_error());
  if (::fsync(fd.get()) != 0) return fail(last_os_error());
  fd.reset();
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    std::string e = last_os_error();
    ::unlink(tmp.c_str());
    return Err(e);
  }
  return unicode::lossy(target);
}

}  // namespace hollin::commands
