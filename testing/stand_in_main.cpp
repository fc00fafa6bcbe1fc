// brumlet-stand-in [--data DIR] [--port N]: the account service, the
// identity service and the web site on one loopback port, for running the
// program on a machine without internet. Nothing is mailed and nothing is
// checked against the real services: the e-mailed sign-in code and the
// pairing link are printed to standard output, and accounts (with their
// refresh tokens) are kept in DIR/accounts.json, a temporary folder unless
// one is given. The first line of output is {"base": ..., "data": ...}.
// Runs until SIGINT or SIGTERM.
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Sent to the client in seconds, and multiplied by 1000 for the expiry kept here.
constexpr uint64_t kPairingSeconds = 900;
constexpr uint64_t kCodeMinutes = 10;
constexpr int kCodeAttempts = 5;

// Wall-clock time, not a steady clock, because the values are also saved as createdAt and
// lastSeenAt and must keep their meaning after a restart.
uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The alphabet must not be empty, or size() - 1 wraps round. Callers hold StandIn's mutex, so the
// one shared source is used by a single thread at a time.
std::string random_text(size_t length, std::string_view alphabet) {
  static std::random_device source;
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string out;
  for (size_t i = 0; i < length; ++i)
    out += alphabet[pick(source)];
  return out;
}
// The prefix tells the kinds apart in logs and files: "uid-", "ct-" for custom tokens, "idt-" for
// id tokens and "rt-" for refresh tokens.
std::string token(std::string_view prefix) {
  return std::string(prefix) + random_text(32, "abcdefghijklmnopqrstuvwxyz0123456789");
}

// Gives 64 lower-case digits. The result is compared as text with the hash the client sent, so
// that one must be lower-case hex too.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    // High half first: the byte 0xAB becomes "ab".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Works for element text and for quoted attribute values. It goes through the input once, so the
// "&" of an entity it has just written is not escaped again: "a<b" becomes "a&lt;b".
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Flushes each line, so a script or person reading through a pipe sees a code or link at once.
void say(const std::string& line) {
  std::cout << "brumlet-stand-in: " << line << std::endl;
}

// Who a token speaks for.
struct Holder {
  // The key of the account in accounts_.
  std::string email;
  // The key of the device within that account's "devices".
  std::string device_id;
};

// One sign-in by pairing, from /startDeviceAuth until the poll that collects its approval and
// erases it. The client gives only the hash of its secret at the start and the secret itself when
// polling.
struct Pairing {
  std::string secret_hash;
  std::string device_id;
  std::string device_name;
  std::string app_version;
  uint64_t expires_ms = 0;
  std::string approved_email;  // empty while pending
};

// The code last sent to an address. The marketing answers wait here because the account may not
// exist until the code is verified.
struct EmailCode {
  std::string code;
  uint64_t expires_ms = 0;
  int attempts_left = kCodeAttempts;
  bool marketing_similar = false;
  bool marketing_broader = false;
};

// Holds the state behind the routes. A sign-in, by pairing or by e-mailed code, ends in a custom
// token; that is exchanged for an id token and a refresh token, and the id token then opens the
// account calls. Handlers run on the server's threads and take mutex_ before touching this state.
// Only accounts_ and refresh_ reach the disk, so after a restart a client renews with its refresh
// token, while pairings, codes and id tokens are gone.
class StandIn {
 public:
  explicit StandIn(std::string data_dir) : file_(data_dir + "/accounts.json") { load(); }

  // The handlers keep a pointer to this object, so it must outlive the server.
  void route(httplib::Server& server);
  // Takes no lock: call it before the server starts to serve. The port, and so the base, is known
  // only after binding.
  void set_base(std::string base) { base_ = std::move(base); }

 private:
  void load();
  void save() const;  // with the lock held
  json& account(const std::string& email, bool similar, bool broader);
  void register_device(const std::string& email, const std::string& device_id,
                       const std::string& name, const std::string& version);
  // Call with the lock held, and use the answer under the same lock.
  std::optional<Holder> bearer(const httplib::Request& req);

  std::string file_;
  std::string base_;
  std::mutex mutex_;
  json accounts_ = json::object();  // email -> record
  json refresh_ = json::object();   // refresh token -> {email, deviceId}
  std::map<std::string, Holder> id_tokens_;
  // Each is good for one exchange, which erases it.
  std::map<std::string, Holder> custom_tokens_;
  std::map<std::string, Pairing> pairings_;
  std::map<std::string, EmailCode> codes_;
};

void StandIn::load() {
  std::ifstream in(file_);
  if (!in) return;
  // With exceptions turned off, a parse failure gives a discarded value. That is not an object, so
  // a damaged file starts empty, just as a missing one does.
  const json saved = json::parse(in, nullptr, false);
  if (saved.is_object()) {
    accounts_ = saved.value("accounts", json::object());
    refresh_ = saved.value("refreshTokens", json::object());
  }
}

// Writes a sibling and renames it over the old file, so accounts.json is replaced in one step and
// a reader does not meet a half-written one. The inner block matters: it closes the stream, and so
// flushes it, before the rename.
void StandIn::save() const {
  const std::string part = file_ + ".part";
  {
    std::ofstream out(part, std::ios::trunc);
    out << json{{"accounts", accounts_}, {"refreshTokens", refresh_}}.dump(2) << '\n';
  }
  ::chmod(part.c_str(), 0600);
  std::rename(part.c_str(), file_.c_str());
}

// Finds the account or makes it. The two marketing answers count only for a new account; one that
// exists keeps its own preferences.
json& StandIn::account(const std::string& email, bool similar, bool broader) {
  if (!accounts_.contains(email)) {
    // The uid is cut to 16 characters: the four of "uid-" and 12 random ones.
    accounts_[email] = {{"uid", token("uid-").substr(0, 16)},
                        {"createdAt", now_ms()},
                        {"marketingSimilar", similar},
                        {"marketingBroader", broader},
                        {"securityAlerts", true},
                        {"devices", json::object()},
                        {"activity", json::array()}};
    say("new account for " + email);
  }
  return accounts_[email];
}

// Call account() first, so that the record with its "devices" exists.
void StandIn::register_device(const std::string& email, const std::string& device_id,
                              const std::string& name, const std::string& version) {
  json& devices = accounts_[email]["devices"];
  // Replaces the whole record, so a device that was revoked is usable again once it has signed in
  // anew.
  devices[device_id] = {{"deviceId", device_id}, {"name", name},           {"platform", "linux"},
                        {"appVersion", version}, {"lastSeenAt", now_ms()}, {"revoked", false}};
}

std::optional<Holder> StandIn::bearer(const httplib::Request& req) {
  const std::string header = req.get_header_value("Authorization");
  // The match must be at position 0 and in this exact case; the 7 below is the length of "Bearer "
  // with its space.
  if (header.rfind("Bearer ", 0) != 0) return std::nullopt;
  const auto it = id_tokens_.find(header.substr(7));
  // Id tokens outlive a deleted account in the map, so the account is looked up as well.
  // Revocation is not looked at here: a revoked device can still ask /checkDevice and learn of it,
  // and is turned away when it renews its token.
  if (it == id_tokens_.end() || !accounts_.contains(it->second.email)) return std::nullopt;
  return it->second;
}

void reply_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}
void reply_error(httplib::Response& res, int status, const std::string& message) {
  reply_json(res, status, {{"error", {{"message", message}}}});
}
// None for text that is not JSON and also for JSON that is not an object, so callers can look up
// fields by name.
std::optional<json> body_of(const httplib::Request& req) {
  json body = json::parse(req.body, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  return body;
}

void StandIn::route(httplib::Server& server) {
  // Sign-in by pairing.
  server.Post("/startDeviceAuth", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = body_of(req);
    // On a non-const object, [] adds a missing key as null, so an absent field fails is_string()
    // just as one of the wrong type does.
    if (!body || !(*body)["deviceCode"].is_string() || !(*body)["deviceSecretHash"].is_string())
      return reply_error(res, 400, "Malformed request.");
    std::lock_guard lock(mutex_);
    const std::string code = (*body)["deviceCode"];
    // Valid for 900 * 1000 = 900,000 ms from now. The last, empty field marks the pairing as
    // pending; a second start with the same code replaces the first.
    pairings_[code] = {(*body)["deviceSecretHash"],       body->value("deviceId", ""),
                       body->value("deviceName", ""),     body->value("appVersion", ""),
                       now_ms() + kPairingSeconds * 1000, ""};
    // Leaves out I, O, 0 and 1, which are easily misread. The code is shown to the person and sent
    // to the client but not stored, so no later call asks for it.
    const std::string user_code =
        random_text(4, "ABCDEFGHJKLMNPQRSTUVWXYZ") + "-" + random_text(4, "23456789");
    say("pairing link: " + base_ + "/auth/device?code=" + code + " (code " + user_code + ")");
    reply_json(res, 200,
               {{"userCode", user_code},
                {"pairingUrl", base_ + "/auth/device"},
                {"expiresInSeconds", kPairingSeconds},
                {"emailCodes", true}});
  });
  server.Get("/auth/device", [](const httplib::Request& req, httplib::Response& res) {
    // The code comes from the link and lands inside a quoted attribute, so it has to be escaped.
    // Whether it is known is checked only when the form is posted.
    const std::string code = html_escape(req.get_param_value("code"));
    res.set_content(
        "<!doctype html><title>Approve this device</title><h1>Brumlet stand-in</h1>"
        "<form method=post action=/auth/device><input type=hidden name=code value=\"" +
            code +
            "\"><label>E-mail <input name=email type=email required></label> "
            "<button>Approve this device</button></form>",
        "text/html; charset=utf-8");
  });
  server.Post("/auth/device", [this](const httplib::Request& req, httplib::Response& res) {
    // A form post, not JSON: the fields are read as parameters.
    const std::string code = req.get_param_value("code");
    const std::string email = req.get_param_value("email");
    std::lock_guard lock(mutex_);
    const auto it = pairings_.find(code);
    if (it == pairings_.end() || email.find('@') == std::string::npos) {
      res.status = 400;
      return res.set_content("Unknown pairing code or no e-mail address.", "text/plain");
    }
    // This alone moves the pairing on: the client's next poll finds an address and gets its custom
    // token.
    it->second.approved_email = email;
    say("device approved for " + email);
    res.set_content("Device approved. Return to Brumlet.", "text/plain");
  });
  server.Post("/pollDeviceAuth", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = body_of(req);
    if (!body) return reply_error(res, 400, "Malformed request.");
    std::lock_guard lock(mutex_);
    const auto it = pairings_.find(body->value("deviceCode", ""));
    // An unknown code, one already collected and one past its time get the same answer, with
    // status 200: the client reads the outcome from the body.
    if (it == pairings_.end() || now_ms() > it->second.expires_ms) {
      return reply_json(res, 200, {{"status", "expired"}});
    }
    // Asked before the approval is looked at, so only the holder of the secret learns whether the
    // pairing is pending or approved.
    if (sha256_hex(body->value("deviceSecret", "")) != it->second.secret_hash) {
      return reply_error(res, 403, "Wrong device secret.");
    }
    if (it->second.approved_email.empty()) return reply_json(res, 200, {{"status", "pending"}});
    // A copy, since the erase below destroys the entry. Erasing it lets an approval be collected
    // once only.
    const Pairing pairing = it->second;
    pairings_.erase(it);
    // The approval page asks no marketing questions, so a new account starts with both answers
    // false.
    account(pairing.approved_email, false, false);
    register_device(pairing.approved_email, pairing.device_id, pairing.device_name,
                    pairing.app_version);
    save();
    const std::string custom = token("ct-");
    custom_tokens_[custom] = {pairing.approved_email, pairing.device_id};
    reply_json(
        res, 200,
        {{"status", "authorised"}, {"customToken", custom}, {"email", pairing.approved_email}});
  });

  // Sign-in by e-mailed code.
  server.Post("/requestSignInEmail", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = body_of(req);
    if (!body) return reply_error(res, 400, "Malformed request.");
    const std::string email = body->value("email", "");
    std::lock_guard lock(mutex_);
    // Sign-in by code also begins with /startDeviceAuth: a device code that was not registered
    // there gets no e-mail code.
    if (pairings_.count(body->value("deviceCode", "")) == 0) {
      return reply_error(res, 404, "Unknown sign-in.");
    }
    if (email.find('@') == std::string::npos) return reply_error(res, 400, "Not an address.");
    // Six digits, valid for 10 * 60,000 = 600,000 ms.
    EmailCode entry{random_text(6, "0123456789"), now_ms() + kCodeMinutes * 60'000, kCodeAttempts,
                    body->value("marketingSimilar", false), body->value("marketingBroader", false)};
    say("e-mailed sign-in code for " + email + ": " + entry.code);
    // A new request replaces the address's earlier code and brings back the full five attempts.
    codes_[email] = entry;
    reply_json(res, 200, {{"delivered", true}, {"expiresInMinutes", kCodeMinutes}});
  });
  server.Post("/verifySignInCode", [this](const httplib::Request& req, httplib::Response& res) {
    const auto body = body_of(req);
    if (!body) return reply_error(res, 400, "Malformed request.");
    const std::string email = body->value("email", "");
    std::lock_guard lock(mutex_);
    const auto it = codes_.find(email);
    if (it == codes_.end() || now_ms() > it->second.expires_ms) {
      return reply_json(res, 400, {{"status", "expired"}});
    }
    if (body->value("code", "") != it->second.code) {
      // Wrong codes leave 4, 3, 2 and then 1 attempt; the fifth reaches 0 and erases the entry,
      // after which even the right code is answered "expired".
      if (--it->second.attempts_left <= 0) {
        codes_.erase(it);
        return reply_json(res, 400, {{"status", "too-many-attempts"}});
      }
      return reply_json(res, 400,
                        {{"status", "invalid"}, {"attemptsLeft", it->second.attempts_left}});
    }
    // Copied before the erase, because the marketing answers are still needed; the code itself
    // works once.
    const EmailCode entry = it->second;
    codes_.erase(it);
    account(email, entry.marketing_similar, entry.marketing_broader);
    const std::string device = body->value("deviceId", "");
    register_device(email, device, body->value("deviceName", ""), body->value("appVersion", ""));
    save();
    const std::string custom = token("ct-");
    custom_tokens_[custom] = {email, device};
    reply_json(res, 200, {{"status", "ok"}, {"customToken", custom}, {"email", email}});
  });

  // The identity service: custom-token sign-in and the refresh.
  auto issue = [this](const Holder& holder, const std::string& refresh) {
    // Runs with the caller's lock held. Both ways of getting an id token end here: the exchange
    // passes a new refresh token, the renewal passes the one it was given, whose record is then
    // written again unchanged.
    const std::string id = token("idt-");
    id_tokens_[id] = holder;
    refresh_[refresh] = {{"email", holder.email}, {"deviceId", holder.device_id}};
    save();
    return id;
  };
  // The helper is captured by value, since route() has returned, and its locals are gone, by the
  // time a request arrives.
  server.Post("/v1/accounts:signInWithCustomToken", [this, issue](const httplib::Request& req,
                                                                  httplib::Response& res) {
    const auto body = body_of(req);
    std::lock_guard lock(mutex_);
    // A malformed body is treated like an unknown token, so both get the same error.
    const auto it = body ? custom_tokens_.find(body->value("token", "")) : custom_tokens_.end();
    // The key must be present, but any value will do.
    if (req.get_param_value("key").empty() || it == custom_tokens_.end()) {
      return reply_json(res, 400,
                        {{"error", {{"code", 400}, {"message", "INVALID_CUSTOM_TOKEN"}}}});
    }
    const Holder holder = it->second;
    custom_tokens_.erase(it);
    const std::string refresh = token("rt-");
    const std::string id = issue(holder, refresh);
    // The lifetime goes out as a string, not as a number.
    reply_json(res, 200,
               {{"idToken", id},
                {"refreshToken", refresh},
                {"expiresIn", "3600"},
                {"localId", accounts_[holder.email]["uid"]}});
  });
  server.Post("/v1/token", [this, issue](const httplib::Request& req, httplib::Response& res) {
    // This call sends a form, unlike the JSON of the exchange above.
    const std::string refresh = req.get_param_value("refresh_token");
    std::lock_guard lock(mutex_);
    const auto it = refresh_.find(refresh);
    bool usable = it != refresh_.end() && req.get_param_value("key").size() > 0;
    Holder holder;
    if (usable) {
      holder = {(*it)["email"], (*it)["deviceId"]};
      // Stays null when the account was deleted or does not know the device. contains() is asked
      // first because [] would create the missing entries.
      const json* device = nullptr;
      if (accounts_.contains(holder.email) &&
          accounts_[holder.email]["devices"].contains(holder.device_id))
        device = &accounts_[holder.email]["devices"][holder.device_id];
      // This is where revocation takes hold: a revoked device gets no further id tokens.
      usable = device != nullptr && !(*device)["revoked"].get<bool>();
    }
    if (!usable) {
      return reply_json(res, 400,
                        {{"error", {{"code", 400}, {"message", "INVALID_REFRESH_TOKEN"}}}});
    }
    const std::string id = issue(holder, refresh);
    // The refresh token is not rotated: the client gets back the one it sent. The new id token is
    // given under both names.
    reply_json(res, 200,
               {{"access_token", id},
                {"expires_in", "3600"},
                {"token_type", "Bearer"},
                {"refresh_token", refresh},
                {"id_token", id},
                {"user_id", accounts_[holder.email]["uid"]}});
  });

  // The account service's calls that need an id token.
  using Authorised =
      std::function<void(const Holder&, const json& body, json& account, httplib::Response&)>;
  // Wraps a handler with what these calls share: take the lock, find the token's holder, parse the
  // body, run the handler, note the device as seen and save. The handler runs with the mutex held
  // and must not lock it again, as it is not recursive.
  auto authorised = [this](Authorised handle) {
    return [this, handle](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      const auto holder = bearer(req);
      if (!holder) return reply_error(res, 401, "Please sign in again.");
      // A missing or malformed body becomes an empty object, so calls that need no fields, such as
      // the GET, work without one.
      const json body = body_of(req).value_or(json::object());
      // bearer() has found the account, so [] does not create one here.
      handle(*holder, body, accounts_[holder->email], res);
      // Asked again because /deleteAccount has just removed the account; a plain [] would bring it
      // back as an empty record, which would then be saved.
      if (accounts_.contains(holder->email) &&
          accounts_[holder->email]["devices"].contains(holder->device_id))
        accounts_[holder->email]["devices"][holder->device_id]["lastSeenAt"] = now_ms();
      save();
    };
  };
  server.Post(
      "/checkDevice",
      authorised([](const Holder& h, const json& body, json& account, httplib::Response& res) {
        const json& devices = account["devices"];
        // Without a device id in the body, the question is about the device the token was issued
        // to.
        const std::string device = body.value("deviceId", h.device_id);
        // A device the account does not know counts as revoked. The order matters: on a const
        // object, [] needs the key to exist.
        const bool revoked = !devices.contains(device) || devices[device]["revoked"].get<bool>();
        reply_json(res, 200, {{"revoked", revoked}});
      }));
  server.Get("/accountSummary",
             authorised([](const Holder& h, const json&, json& account, httplib::Response& res) {
               json devices = json::array();
               // The client gets a list; nothing is lost by dropping the keys, as each record
               // carries its own deviceId.
               for (const auto& [id, device] : account["devices"].items())
                 devices.push_back(device);
               reply_json(res, 200,
                          {{"email", h.email},
                           {"marketingSimilar", account["marketingSimilar"]},
                           {"marketingBroader", account["marketingBroader"]},
                           {"securityAlerts", account["securityAlerts"]},
                           {"devices", devices},
                           {"activity", account["activity"]}});
             }));
  server.Post("/updateMarketingPrefs", authorised([](const Holder&, const json& body, json& account,
                                                     httplib::Response& res) {
                const json data = body.value("data", json::object());
                // All three are checked before the second loop writes any, so an incomplete
                // request changes nothing.
                for (const char* key : {"marketingSimilar", "marketingBroader", "securityAlerts"}) {
                  if (!data.contains(key) || !data[key].is_boolean()) {
                    return reply_error(res, 400, "The preferences were incomplete.");
                  }
                }
                for (const char* key : {"marketingSimilar", "marketingBroader", "securityAlerts"})
                  account[key] = data[key];
                reply_json(res, 200, {{"result", nullptr}});
              }));
  server.Post("/revokeDevice", authorised([this](const Holder&, const json& body, json& account,
                                                 httplib::Response& res) {
                const std::string device = body.value("data", json::object()).value("deviceId", "");
                if (!account["devices"].contains(device)) {
                  return reply_error(res, 404, "That device is not signed in to this account.");
                }
                // The record stays, so the summary still lists the device, now marked as revoked.
                account["devices"][device]["revoked"] = true;
                say("device " + device + " revoked");
                reply_json(res, 200, {{"result", nullptr}});
              }));
  server.Post("/revokeAllDevices",
              authorised([](const Holder&, const json&, json& account, httplib::Response& res) {
                // This includes the device that asked: its next token renewal is refused as well.
                for (auto& [id, device] : account["devices"].items())
                  device["revoked"] = true;
                say("every device revoked");
                reply_json(res, 200, {{"result", nullptr}});
              }));
  server.Post("/exportData",
              authorised([](const Holder& h, const json&, json& account, httplib::Response& res) {
                // A copy, so that the address, which is otherwise only the record's key, is not
                // added to the stored account.
                json copy = account;
                copy["email"] = h.email;
                reply_json(res, 200, {{"result", copy}});
              }));
  server.Post("/deleteAccount",
              authorised([this](const Holder& h, const json&, json&, httplib::Response& res) {
                // This destroys the record the wrapper passed in, which is why that parameter has
                // no name here and must not be used.
                accounts_.erase(h.email);
                // erase() answers the element after the removed one, so the loop steps forward
                // itself only when it keeps an entry. Without their refresh tokens, the account's
                // devices cannot renew.
                for (auto it = refresh_.begin(); it != refresh_.end();)
                  it = (*it)["email"] == h.email ? refresh_.erase(it) : std::next(it);
                say("account " + h.email + " deleted");
                reply_json(res, 200, {{"result", nullptr}});
              }));
  server.Post("/recordActivity", authorised([](const Holder&, const json& body, json& account,
                                               httplib::Response& res) {
                json record = body;
                // Set after the copy, so the server's time replaces an "at" sent by the client.
                record["at"] = now_ms();
                account["activity"].push_back(record);
                reply_json(res, 200, json::object());
              }));
  server.Post("/reportStatus",
              authorised([](const Holder&, const json&, json&, httplib::Response& res) {
                // Nothing of the report is kept, but the wrapper still asks for a valid token and
                // updates lastSeenAt.
                reply_json(res, 200, json::object());
              }));
  // These two are answered without a token, so they work for someone who is not signed in.
  for (const char* path : {"/reportProblem", "/flagExplanation"}) {
    server.Post(path, [](const httplib::Request&, httplib::Response& res) {
      reply_json(res, 200, json::object());
    });
  }

  // The web site: a placeholder for every page the program opens.
  server.Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    // The pattern matches any path, so this route has to stay last: handlers are tried in the
    // order they were added. Downloads get a plain 404, so the placeholder page is not taken for a
    // file.
    if (req.path.rfind("/download/", 0) == 0) {
      res.status = 404;
      return;
    }
    res.set_content("<!doctype html><title>Brumlet stand-in</title><p>Stand-in page for " +
                        html_escape(req.path) + "</p>",
                    "text/html; charset=utf-8");
  });
}

}  // namespace

int main(int argc, char** argv) {
  std::string data_dir;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--data") {
      data_dir = argv[i + 1];
    } else if (option == "--port") {
      port = std::atoi(argv[i + 1]);
    } else {
      std::cerr << "usage: brumlet-stand-in [--data DIR] [--port N]\n";
      return 2;
    }
  }
  if (data_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp writes the final name over the X's, so it needs a writable string. It makes the
    // folder with mode 0700, which passes the check below.
    std::string templ =
        std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/brumlet-stand-in-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      std::perror("brumlet-stand-in: mkdtemp");
      return 1;
    }
    data_dir = templ;
  } else if (::mkdir(data_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::perror("brumlet-stand-in: mkdir");
    return 1;
  }
  // A folder under a shared /tmp with a guessable name: only one of our own,
  // closed to others, holds the tokens.
  struct stat info {};
  // lstat does not follow a link, so a link to a folder is refused too. The mask wants no rights
  // for group or others: 0750 & 077 leaves 050 and fails, 0700 leaves 0.
  if (::lstat(data_dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    std::cerr << "brumlet-stand-in: " << data_dir
              << " is not a private folder of this user; give another with --data\n";
    return 1;
  }

  // Signals are taken by sigwait below, never by a server thread.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Must come before any thread is started: threads inherit the mask, and one without it could be
  // ended by the signal before sigwait sees it.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // Declared before the server, so it is destroyed after it; the routes point into it.
  StandIn stand_in(data_dir);
  httplib::Server server;
  // One request per connection, so an idle client does not hold a server thread while it thinks
  // about its next one.
  server.set_keep_alive_max_count(1);
  stand_in.route(server);
  // The two calls answer differently, one with success or failure and one with the port, so both
  // are brought to a port number, or -1.
  const int bound = port > 0 ? (server.bind_to_port("127.0.0.1", port) ? port : -1)
                             : server.bind_to_any_port("127.0.0.1");
  if (bound <= 0) {
    std::cerr << "brumlet-stand-in: cannot listen on 127.0.0.1\n";
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(bound);
  stand_in.set_base(base);
  // The port is already bound, so the address printed next is final even if this thread has not
  // yet begun to accept.
  std::thread serving([&] { server.listen_after_bind(); });
  std::cout << json{{"base", base}, {"data", data_dir}}.dump() << std::endl;
  int signal = 0;
  sigwait(&stop, &signal);
  // Makes listen_after_bind return, so the join can finish. Nothing is left to save: the calls
  // that change accounts or refresh tokens have written them already.
  server.stop();
  serving.join();
  return 0;
}
