// brumlet-fake-services [SCRIPT ...]: runs the three loopback fakes for a
// driver script. Prints one line with their base addresses, serves until
// standard input ends, then prints each recorded request and each
// violation as one JSON line.
//
// SCRIPT is [identity:]PATH=REPLY (every later request) or
// [identity:]PATH+=REPLY (the next one, queued in order); REPLY is "hang",
// "drop", STATUS, STATUS:BODY or STATUS<FILE (the body read from FILE, for
// bodies too large for an argument). In a BODY, "@ct" stands for a custom
// token the identity fake will exchange once.
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_services.h"

namespace {

using brumlet::testing::FakeService;
using brumlet::testing::FakeServices;
using brumlet::testing::Reply;

Reply parse_reply(const std::string& what, FakeServices& fakes) {
  if (what == "hang") return Reply::hang();
  if (what == "drop") return Reply::drop();
  const auto colon = what.find(':');
  if (const auto from = what.find('<'); from != std::string::npos && from < colon) {
    std::ifstream file(what.substr(from + 1), std::ios::binary);
    return {std::stoi(what.substr(0, from)),
            std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>())};
  }
  Reply reply{std::stoi(what.substr(0, colon)), "{}"};
  if (colon != std::string::npos) {
    reply.body = what.substr(colon + 1);
    for (size_t at = reply.body.find("@ct"); at != std::string::npos;
         at = reply.body.find("@ct", at)) {
      const std::string token = fakes.ledger->issue_custom_token();
      reply.body.replace(at, 3, token);
      at += token.size();
    }
  }
  return reply;
}

}  // namespace

int main(int argc, char** argv) {
  FakeServices fakes;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    FakeService* service = &fakes.account;
    if (arg.rfind("identity:", 0) == 0) {
      service = &fakes.identity;
      arg.erase(0, 9);
    }
    const auto eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const bool once = arg[eq - 1] == '+';
    const std::string path = arg.substr(0, once ? eq - 1 : eq);
    Reply reply = parse_reply(arg.substr(eq + 1), fakes);
    if (once) {
      service->reply_once(path, std::move(reply));
    } else {
      service->reply(path, std::move(reply));
    }
  }
  std::cout << nlohmann::json{{"account", fakes.account.base()},
                              {"identity", fakes.identity.base()},
                              {"analytics", fakes.analytics.base()}}
                   .dump()
            << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  for (const auto* service : {&fakes.account, &fakes.identity, &fakes.analytics}) {
    const char* name = service == &fakes.account    ? "account"
                       : service == &fakes.identity ? "identity"
                                                    : "analytics";
    for (const auto& r : service->requests()) {
      nlohmann::json line{{"service", name},
                          {"method", r.method},
                          {"path", r.path},
                          {"query", r.query},
                          {"body", r.body}};
      line["authorization"] = r.header("Authorization").has_value();
      std::cout << line.dump() << '\n';
    }
  }
  for (const auto& v : fakes.violations())
    std::cout << nlohmann::json{{"violation", v}}.dump() << '\n';
  std::cout.flush();
  return 0;
}
