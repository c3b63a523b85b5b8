#include "shell/updater_plugin.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "bridge/args.h"
#include "bridge/events.h"
#include "shell/updater.h"

namespace hollin::shell {
namespace {

using bridge::Answer;
using nlohmann::json;
using updater::Updater;

// The page names each download's channel; its messages go out as events of that name. Only names
// of this form, so that a channel never poses as one of the program's own events.
constexpr std::string_view kChannelPrefix = bridge::events::kUpdaterProgressPrefix;
constexpr size_t kMaxChannel = 64;

Result<std::string> read_channel(const json& v) {
  if (!v.is_string()) return Err("invalid type: " + bridge::describe_json(v) + ", expected a channel name");
  std::string name = v.get<std::string>();
  bool good = name.size() > kChannelPrefix.size() && name.size() <= kMaxChannel && name.starts_with(kChannelPrefix);
  for (char c : name)
    good = good && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
  if (!good) return Err("a channel name is " + std::string(kChannelPrefix) + " followed by letters, digits or hyphens");
  return name;
}

updater::Settings settings_for(const Shell& shell) {
  updater::Settings s = updater::settings_from(*shell.ctx);
#ifdef HOLLIN_UPDATER_TEST_HOOKS
  // Test builds under --automation only: the end-to-end tests point the feed at their loopback
  // server, with its trust root and a key made for the run.
  if (shell.options.automation) {
    if (const char* host = std::getenv("HOLLIN_TEST_UPDATE_HOST"))
      s.endpoint = std::string(host) + "/updates/{{target}}-{{arch}}/latest.json";
    if (const char* key = std::getenv("HOLLIN_TEST_UPDATE_PUBKEY")) s.pubkey = key;
    if (const char* ca = std::getenv("HOLLIN_TEST_UPDATE_CA")) s.ca_file = std::string(ca);
  }
#endif
  return s;
}

// One updater for the run, so that a check's handle is known to the download that follows.
struct Component {
  std::once_flag once;
  std::shared_ptr<Updater> updater;

  std::shared_ptr<Updater> get(const Shell& shell) {
    std::call_once(once, [&] { updater = std::make_shared<Updater>(settings_for(shell)); });
    return updater;
  }
};

Result<uint64_t> read_handle(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  return Err("invalid type: " + bridge::describe_json(v) + ", expected u64");
}

// The arguments of the download commands: the handle `rid` and, where asked, the `channel`.
struct DownloadArgs {
  uint64_t rid = 0;
  std::string channel;
};

Result<DownloadArgs> read_args(std::string_view command, const json& args, bool with_channel) {
  bridge::Call call{command, &args};
  DownloadArgs out;
  auto rid = bridge::Record<uint64_t>{"rid", read_handle}.read(call);
  if (!rid.ok()) return std::move(rid).take_error();
  out.rid = *rid;
  if (with_channel) {
    auto channel = bridge::Record<std::string>{"channel", read_channel}.read(call);
    if (!channel.ok()) return std::move(channel).take_error();
    out.channel = std::move(channel).value();
  }
  return out;
}

// Runs `work` on a worker thread and answers its outcome; nothing escapes the thread.
template <class Work>
void off_main(PluginResponder respond, Work work) {
  std::thread([respond = std::move(respond), work = std::move(work)]() mutable {
    try {
      respond(work());
    } catch (const std::exception& e) {
      respond(Answer::error(e.what()));
    } catch (...) {
      respond(Answer::error("the update command failed"));
    }
  }).detach();
}

Answer status_answer(const Status& st) { return st.ok() ? Answer::value_json("null") : Answer::error(st.error()); }

updater::ProgressFn channel_to(AppHandle app, std::string channel) {
  return [app = std::move(app), channel = std::move(channel)](const json& message) { app->emit(channel, message); };
}

}  // namespace

void add_updater_plugins(std::map<std::string, Plugin, std::less<>>& plugins) {
  auto component = std::make_shared<Component>();

  plugins["plugin:updater|check"] = [component](Shell& shell, const json&, PluginResponder respond) {
    off_main(std::move(respond), [u = component->get(shell)] {
      auto r = u->check();
      return r.ok() ? Answer::value_json(r->dump(-1, ' ', false, json::error_handler_t::replace))
                    : Answer::error(r.error());
    });
  };

  plugins["plugin:updater|download"] = [component](Shell& shell, const json& args, PluginResponder respond) {
    auto a = read_args("download", args, true);
    if (!a.ok()) return respond(Answer::error(a.error()));
    off_main(std::move(respond), [u = component->get(shell), a = *a, progress = channel_to(shell.app, a->channel)] {
      return status_answer(u->download(a.rid, progress));
    });
  };

  plugins["plugin:updater|install"] = [component](Shell& shell, const json& args, PluginResponder respond) {
    auto a = read_args("install", args, false);
    if (!a.ok()) return respond(Answer::error(a.error()));
    off_main(std::move(respond), [u = component->get(shell), rid = a->rid] { return status_answer(u->install(rid)); });
  };

  plugins["plugin:updater|download_and_install"] = [component](Shell& shell, const json& args,
                                                               PluginResponder respond) {
    auto a = read_args("download_and_install", args, true);
    if (!a.ok()) return respond(Answer::error(a.error()));
    off_main(std::move(respond), [u = component->get(shell), a = *a, progress = channel_to(shell.app, a->channel)] {
      return status_answer(u->download_and_install(a.rid, progress));
    });
  };
}

}  // namespace hollin::shell
