/*
 * Serves the page's two update commands. A check fetches the current offer, files it under a fresh
 * number and sends that number to the page with the version and notes; an install takes the number
 * back, finds the offer and hands it to the core's updater. Offers are shared between the two
 * commands behind a mutex. Progress goes out through the host as events on the page's channel,
 * while the command's own answer comes from the completion callback.
 */
#include "shell/updater.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "kit/json.h"
#include "src/update/updater.h"

namespace brumlet {
namespace {

// A missing or wrongly typed setting leaves its field at the default instead of failing here, and
// so does a key that does not decode. Of several endpoints only the first is used.
UpdaterConfig config_from(const AppContext& context) {
  UpdaterConfig config;
  const auto settings = context.plugins.find("updater");
  if (settings != context.plugins.end()) {
    if (const auto endpoints = settings->find("endpoints");
        endpoints != settings->end() && endpoints->is_array() && !endpoints->empty() &&
        endpoints->front().is_string()) {
      config.endpoint = endpoints->front().get<std::string>();
    }
    if (const auto pubkey = settings->find("pubkey");
        pubkey != settings->end() && pubkey->is_string()) {
      if (auto key = decode_minisign_public_key(pubkey->get<std::string>())) config.key = *key;
    }
  }
  config.running_version = context.identity.version;
  config.platform = current_platform();
  return config;
}

// What the page has been offered, by the id it got with each offer.
struct Offers {
  // Guards both fields below.
  std::mutex mutex;
  // Numbers only go up, so two checks that find the same version still get two entries, and an
  // earlier number keeps naming the offer it was given for.
  uint64_t next = 1;
  std::map<uint64_t, UpdateOffer> by_id;
};

struct State {
  const AppContext& context;
  Host& host;
  Updater updater;
  Offers offers;
};

void check(State& state, Responder& responder) {
  // The endpoint is read at every check (the test variable may change).
  UpdaterConfig config = config_from(state.context);
  config.endpoint = updater_endpoint(config.endpoint);
  // The responder is moved out of the caller's reference because the answer may come after this
  // call returns; the shared pointer keeps the callback copyable.
  auto answer = std::make_shared<Responder>(std::move(responder));
  // This updater is a temporary, so the callback captures only the state and the answer, nothing
  // of the updater itself.
  Updater(HttpClient::shared(), std::move(config))
      .check([&state, answer](Result<std::optional<UpdateOffer>> found) {
        if (!found) {
          answer->error(found.error());
          return;
        }
        // Success without an offer is answered with null, which the page must tell apart from an
        // error.
        if (!*found) {
          answer->ok(nullptr);
          return;
        }
        uint64_t rid = 0;
        {
          std::lock_guard lock(state.offers.mutex);
          rid = state.offers.next++;
          state.offers.by_id[rid] = **found;
        }
        ordered_json reply = {
            {"rid", rid}, {"version", (*found)->version}, {"notes", (*found)->notes}};
        answer->ok(reply);
      });
}

void download_and_install(State& state, const std::string& args, Responder& responder) {
  // Empty arguments count as an empty object, so the page hears about the missing `rid` and not
  // about broken JSON.
  auto parsed = parse_strict_json(args.empty() ? "{}" : args);
  if (!parsed) {
    responder.error("invalid args for command `download_and_install`: " + parsed.error());
    return;
  }
  auto reader = RecordReader::open(*parsed, "args", {"rid", "onEvent"}, UnknownKeys::Skip);
  if (!reader) {
    responder.error("invalid args for command `download_and_install`: " + reader.error());
    return;
  }
  auto rid = reader->required("rid", read_u64);
  if (!rid) {
    responder.error("invalid args `rid` for command `download_and_install`: " + rid.error());
    return;
  }
  auto channel = reader->required("onEvent", read_text);
  if (!channel) {
    responder.error("invalid args `onEvent` for command `download_and_install`: " +
                    channel.error());
    return;
  }
  // The offer is copied out so that the lock is released before the install starts.
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(state.offers.mutex);
    if (const auto it = state.offers.by_id.find(*rid); it != state.offers.by_id.end()) {
      offer = it->second;
    }
  }
  if (!offer) {
    responder.error("That update is no longer known. Check for updates again.");
    return;
  }
  auto target = self_update_target();
  if (!target) {
    responder.error(target.error());
    return;
  }
  Host& host = state.host;
  const std::string name = *channel;
  InstallEvents events{
      [&host, name](std::optional<uint64_t> length) {
        // An unknown length is sent as null, not as 0.
        host.emit(name, {{"event", "Started"},
                         {"data", {{"contentLength", length ? ordered_json(*length) : nullptr}}}});
      },
      [&host, name](size_t chunk) {
        // The size of this chunk alone; the page adds them up for a running total.
        host.emit(name, {{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
      },
      [&host, name] {
        host.emit(name, {{"event", "Finished"}});
      }};
  auto answer = std::make_shared<Responder>(std::move(responder));
  state.updater.install(*offer, *target, std::move(events), [answer](Result<void> done) {
    if (done) {
      answer->ok(nullptr);
    } else {
      answer->error(done.error());
    }
  });
}

}  // namespace

ModuleCommands updater_module(const AppContext& context, Host& host) {
  // Lives as long as the process: downloads in flight refer to it.
  auto* state = new State{context, host, Updater(HttpClient::shared(), config_from(context)), {}};
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(state);  // never destroyed on purpose
#endif
  return [state](const std::string& command, const std::string& args, Responder& responder) {
    if (command == "check") {
      check(*state, responder);
    } else if (command == "download_and_install") {
      download_and_install(*state, args, responder);
    } else {
      // An unknown command leaves the responder untouched for the caller.
      return false;
    }
    return true;
  };
}

}  // namespace brumlet
