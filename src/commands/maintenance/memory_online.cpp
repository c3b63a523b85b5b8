#include "commands/maintenance/memory_online.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

#include "commands/channels/conn.h"
#include "commands/maintenance/memory_helpers.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace hollin::commands {
namespace {

struct Pipe {
  Fd read, write;
};

Result<Pipe> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Err(last_os_error());
  return Pipe{Fd(p[0]), Fd(p[1])};
}

struct Stage {
  const char* name;
  std::vector<std::string> argv;
};

// What a request frame may come to; the runtime's is a few dozen bytes.
constexpr size_t kMaxFrame = 1 << 20;

// Everything from fd until its end, or until `cap` bytes.
std::string read_capped(int fd, size_t cap) {
  std::string out;
  char buf[8192];
  while (out.size() < cap) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A reply of conn.sock may come to what the program reads of one itself: the frame's head and a
// body of at most kConnMaxReplyBytes.
constexpr uint64_t kMaxReplyFrame = 5 + uint64_t(kConnMaxReplyBytes);

// Copies from `from` to `to` until `from` ends or more than `cap` bytes have come; how many came
// (at most cap + 1). Once `to` refuses (the last stage is gone) the rest is still read, so that
// the writer never blocks.
uint64_t relay(int from, Fd& to, uint64_t cap) {
  uint64_t total = 0;
  char buf[8192];
  while (total <= cap) {
    ssize_t n = ::read(from, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, cap + 1 - total)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return total;
    total += static_cast<uint64_t>(n);
    if (to.valid() && !write_all(to.get(), std::string_view(buf, static_cast<size_t>(n))).ok()) to.reset();
  }
  return total;
}

// Ends and reaps the stages already started when a later one cannot be.
void end_all(const std::vector<Child*>& started) {
  for (Child* c : started) {
    (void)c->kill();
    (void)c->wait();
  }
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  out += "'";
  return out;
}

std::string online_pipeline_text(const std::string& op, const std::string& runtime, const std::string& pier_path) {
  std::string rt = shell_single_quote(runtime);
  return "echo " + shell_single_quote("[0 %urth %" + op + "]") + " | " + rt + " eval -jn | nc -U -w 1 " +
         shell_single_quote(path::join(pier_path, ".urb/conn.sock")) + " | " + rt + " eval -cn";
}

Status run_online_pack_meld(const std::string& op, const std::string& runtime, const std::string& pier_path,
                            const AppHandle& app) {
  const std::string socket = path::join(pier_path, ".urb/conn.sock");
  struct stat st{};
  if (::lstat(socket.c_str(), &st) != 0) return Err("No conn.sock found at " + socket + ". Is the ship running?");
  emit_log(app, pier_path, "[hollin] Running: " + online_pipeline_text(op, runtime, pier_path));

  const std::string start_error = "Failed to start online `" + op + "` pipeline: ";
  const std::array<Stage, 3> stages{{
      {"eval -jn", {runtime, "eval", "-jn"}},
      {"nc", {"nc", "-U", "-w", "1", socket}},
      {"eval -cn", {runtime, "eval", "-cn"}},
  }};

  // Every stage writes its errors into one pipe, as the stages of a shell pipeline share stderr.
  auto errors = make_pipe();
  if (!errors) return Err(start_error + errors.error());
  std::vector<Child*> started;
  auto start = [&](const Stage& stage, Child& into) -> Status {
    SpawnOptions opts;
    opts.in = opts.out = Stdio::Pipe;
    opts.err = Stdio::Use;
    opts.err_fd = errors->write.get();
    auto child = spawn(stage.argv, opts);
    if (!child) {
      end_all(started);
      return Err(start_error + child.error());
    }
    into = std::move(child.value());
    started.push_back(&into);
    return ok();
  };
  Child encode, connect, decode;
  HOLLIN_TRY(start(stages[0], encode));
  HOLLIN_TRY(start(stages[2], decode));
  Fd decode_input = decode.take_stdin();
  if (auto pumps = start_output_pumps(app, pier_path, decode.take_stdout(), std::move(errors->read)); !pumps) {
    end_all(started);
    return Err(start_error + pumps.error());
  }

  std::optional<std::string> failure, wait_error;
  auto judge = [&](Child& child, const Stage& stage) {
    auto status = child.wait();
    if (!status) {
      if (!wait_error) wait_error = status.error();
    } else if (!status->success() && !failure) {
      failure = "online `" + op + "` pipeline exited with " + status->text() + " in `" + stage.name + "`";
    }
  };

  // The request is framed whole before `nc` starts: `nc -w 1` gives up, with status 0, on an
  // input that stays idle for a second, as a runtime slow to start would leave it.
  {
    Fd request = encode.take_stdin();
    (void)write_all(request.get(), "[0 %urth %" + op + "]\n");
  }
  Fd framed = encode.take_stdout();
  std::string frame = read_capped(framed.get(), kMaxFrame);
  framed.reset();
  judge(encode, stages[0]);

  uint64_t replied = 0;
  if (!failure && !wait_error) {
    HOLLIN_TRY(start(stages[1], connect));
    {
      Fd input = connect.take_stdin();
      (void)write_all(input.get(), frame);
    }
    // The reply passes through here on its way to the last stage, so that a socket that never
    // answered, or one that sends without end, is seen for what it is.
    Fd reply = connect.take_stdout();
    replied = relay(reply.get(), decode_input, kMaxReplyFrame);
    if (replied > kMaxReplyFrame) (void)connect.kill();
  }
  errors->write.reset();
  decode_input.reset();
  if (started.size() == 3) judge(connect, stages[1]);
  judge(decode, stages[2]);

  // Cut off, the stages fail in their own ways; the reply is the cause.
  if (replied > kMaxReplyFrame)
    return Err("online `" + op + "` pipeline got a reply from conn.sock larger than " +
               std::to_string(kMaxReplyFrame) + " bytes");
  if (wait_error) return Err(*wait_error);
  if (failure) return Err(*failure);
  if (replied == 0) return Err("online `" + op + "` pipeline got no reply from conn.sock");
  return ok();
}

}  // namespace hollin::commands
