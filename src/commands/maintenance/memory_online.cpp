#include "commands/maintenance/memory_online.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <vector>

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

// Ends and reaps the stages already started when a later one cannot be.
void end_all(std::vector<Child>& started) {
  for (auto& c : started) {
    (void)c.kill();
    (void)c.wait();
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
  auto first_link = make_pipe();
  auto second_link = make_pipe();
  for (auto* p : {&errors, &first_link, &second_link})
    if (!*p) return Err(start_error + p->error());

  std::vector<Child> started;
  Fd request, output;
  for (size_t i = 0; i < stages.size(); ++i) {
    SpawnOptions opts;
    opts.err = Stdio::Use;
    opts.err_fd = errors->write.get();
    if (i == 0) {
      opts.in = Stdio::Pipe;
    } else {
      opts.in = Stdio::Use;
      opts.in_fd = (i == 1 ? first_link : second_link)->read.get();
    }
    if (i == 2) {
      opts.out = Stdio::Pipe;
    } else {
      opts.out = Stdio::Use;
      opts.out_fd = (i == 0 ? first_link : second_link)->write.get();
    }
    auto child = spawn(stages[i].argv, opts);
    if (!child) {
      end_all(started);
      return Err(start_error + child.error());
    }
    if (i == 0) request = child->take_stdin();
    if (i == 2) output = child->take_stdout();
    started.push_back(std::move(child.value()));
  }
  // Only the stages hold the link and error pipes now, so each reader sees its end of file.
  errors->write.reset();
  first_link->read.reset();
  first_link->write.reset();
  second_link->read.reset();
  second_link->write.reset();

  if (auto pumps = start_output_pumps(app, pier_path, std::move(output), std::move(errors->read)); !pumps) {
    end_all(started);
    return Err(start_error + pumps.error());
  }
  // A first stage that is already gone makes this write fail; its exit status tells why.
  (void)write_all(request.get(), "[0 %urth %" + op + "]\n");
  request.reset();

  std::optional<std::string> failure;
  std::optional<std::string> wait_error;
  for (size_t i = 0; i < started.size(); ++i) {
    auto status = started[i].wait();
    if (!status) {
      if (!wait_error) wait_error = status.error();
      continue;
    }
    if (!status->success() && !failure)
      failure = "online `" + op + "` pipeline exited with " + status->text() + " in `" + stages[i].name + "`";
  }
  if (wait_error) return Err(*wait_error);
  if (failure) return Err(*failure);
  return ok();
}

}  // namespace hollin::commands
