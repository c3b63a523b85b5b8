// Memory of conn.c replies decoded side by side. A socket of this program answers every request
// with the jam of [1 2 ... 999999 0]: 1,999,999 nouns in 3,985,700 bytes, just inside both caps of a
// reply. Each measurement runs in a fresh process: N threads each send R requests through
// send_conn_request, one after another, dropping each reply once it has looked at it, as a page
// call does. The figure is the process's peak resident memory (VmHWM) above what it held before
// the first request, and every ratio is N callers over one call at the cap (1 thread, 1 request),
// measured in the same run. Goal: any number of callers within 2 x one call.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "commands/channels/conn.h"
#include "noun/serdes.h"
#include "platform/fs.h"
#include "platform/process.h"

using hollin::noun::Noun;
namespace serdes = hollin::noun::serdes;

namespace {

constexpr int kRounds = 3;

bool send_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recv_all(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// Serves `frame` to every connection on `path`, one thread per connection, until the process ends.
bool serve(const std::string& path, const std::vector<uint8_t>* frame) {
  ::unlink(path.c_str());  // left by the last measurement
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 128) != 0) return false;
  std::thread([l, frame] {
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c, frame] {
        uint8_t header[5];
        if (recv_all(c, header, 5)) {
          uint32_t n = uint32_t(header[1]) | uint32_t(header[2]) << 8 | uint32_t(header[3]) << 16 |
                       uint32_t(header[4]) << 24;
          std::vector<uint8_t> request(n);
          if (recv_all(c, request.data(), n)) send_all(c, frame->data(), frame->size());
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return true;
}

// In a fresh process: N callers of R requests each against the reply in `file`; prints the peak
// memory above the start in KiB, then how many replies were decoded and how many refused.
int run_callers(const std::string& file, int callers, int requests) {
  auto bytes = hollin::fs::read_file(file);
  if (!bytes) return 1;
  std::vector<uint8_t> frame{1};
  uint32_t m = static_cast<uint32_t>(bytes.value().size());
  for (int i = 0; i < 4; ++i) frame.push_back(static_cast<uint8_t>(m >> (8 * i)));
  frame.insert(frame.end(), bytes.value().begin(), bytes.value().end());
  bytes.value().clear();
  bytes.value().shrink_to_fit();
  const std::string socket = file + ".sock";
  if (!serve(socket, &frame)) return 1;
  const long start = bench::status_kib("VmRSS");
  std::atomic<int> decoded{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < requests; ++i) {
        auto r = hollin::commands::send_conn_request(socket, Noun::atom(0));
        if (r.ok() && r->noun.is_cell()) ++decoded;
        else ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("%ld %d %d\n", bench::status_kib("VmHWM") - start, decoded.load(), refused.load());
  return 0;
}

struct Peak {
  double kib = -1;
  int decoded = 0, refused = 0;
};

Peak measure(const std::string& exe, const std::string& file, int callers, int requests) {
  auto r = hollin::run_capture({exe, "--callers", file, std::to_string(callers), std::to_string(requests)});
  Peak p;
  if (!r || !r->status.success()) {
    std::printf("  (the measuring process: %s %s)\n", r ? r->status.text().c_str() : r.error().c_str(),
                r ? r->err.c_str() : "");
    return p;
  }
  std::sscanf(r->out.c_str(), "%lf %d %d", &p.kib, &p.decoded, &p.refused);
  return p;
}

}  // namespace

// bench_cue_memory: the whole run.
// bench_cue_memory --callers <file> <N> <R> is the fresh process of one measurement.
int main(int argc, char** argv) {
  hollin::ignore_sigpipe();
  if (argc == 5 && std::string(argv[1]) == "--callers")
    return run_callers(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  const std::string exe = bench::own_program(argv[0]);
  auto dir = hollin::fs::make_private_temp_dir("hollin-bench-");
  if (!dir) {
    std::fprintf(stderr, "temp dir: %s\n", dir.error().c_str());
    return 1;
  }
  const std::string file = dir.value() + "/reply.jam";
  size_t nouns = 0, jammed = 0;
  {
    Noun list = Noun::atom(0);
    for (uint64_t i = 999'999; i > 0; --i) list = Noun::cell(Noun::atom(i), std::move(list));
    nouns = 2 * 999'999 + 1;
    auto j = serdes::jam(list);
    jammed = j.size();
    (void)hollin::fs::write_file_atomic(
        file, std::string_view(reinterpret_cast<const char*>(j.bytes().data()), j.size()));
  }
  std::printf("replies of %zu nouns in %zu bytes (caps: %llu nouns, %u bytes)\n", nouns, jammed,
              static_cast<unsigned long long>(hollin::commands::kConnMaxReplyNodes),
              hollin::commands::kConnMaxReplyBytes);
  bool ok = true;
  struct Load {
    int callers, requests;
  } loads[] = {{1, 8}, {4, 8}, {16, 8}, {32, 8}, {64, 4}, {128, 2}};
  // Rounds in turn: one call at the cap, then each load.
  std::vector<double> one;
  std::vector<std::vector<double>> of(std::size(loads));
  std::vector<Peak> last(std::size(loads));
  for (int round = 0; round < kRounds; ++round) {
    Peak single = measure(exe, file, 1, 1);
    if (single.kib <= 0 || single.decoded != 1) {
      std::printf("  FAILED: one call at the cap did not decode\n");
      ok = false;
      break;
    }
    one.push_back(single.kib);
    for (size_t i = 0; i < std::size(loads); ++i) {
      Peak p = measure(exe, file, loads[i].callers, loads[i].requests);
      if (p.kib <= 0) {
        std::printf("  FAILED: the run of %d callers failed\n", loads[i].callers);
        ok = false;
        continue;
      }
      of[i].push_back(p.kib);
      last[i] = p;
    }
  }
  if (!one.empty()) {
    bench::Spread s = bench::spread_of(one);
    std::printf("  one call at the cap: peak %.1f MB [%.1f-%.1f] above the start\n", s.median / 1024, s.low / 1024,
                s.high / 1024);
    double worst = 0;
    for (size_t i = 0; i < std::size(loads); ++i) {
      if (of[i].empty()) continue;
      bench::Spread p = bench::spread_of(of[i]);
      double ratio = p.median / s.median;
      worst = std::max(worst, p.high / s.median);
      std::printf("  %2d callers x %d requests: peak %.1f MB [%.1f-%.1f], %.2f x one call (last round: %d decoded, "
                  "%d refused)\n",
                  loads[i].callers, loads[i].requests, p.median / 1024, p.low / 1024, p.high / 1024, ratio,
                  last[i].decoded, last[i].refused);
    }
    std::printf("  goal: every load within 2 x one call: worst round %.2f x, %s\n", worst,
                worst <= 2 ? "met" : "NOT met");
  }
  (void)hollin::fs::remove_all(dir.value());
  return ok ? 0 : 1;
}
