// brumlet-fake-services [PATH=STATUS ...]: runs the three loopback fakes for
// a driver script. Prints one line with their base addresses, serves until
// standard input ends, then prints each recorded request and each
// violation as one JSON line. PATH=STATUS scripts the account service's
// reply to PATH ("hang" and "drop" stand for those actions).
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/fake_services.h"

int main(int argc, char** argv) {
  using brumlet::testing::FakeServices;
  using brumlet::testing::Reply;
  FakeServices fakes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const auto eq = arg.find('=');
    if (eq == std::string::npos) continue;
    const std::string what = arg.substr(eq + 1);
    Reply reply = what == "hang"   ? Reply::hang()
                  : what == "drop" ? Reply::drop()
                                   : Reply{std::stoi(what), "{}"};
    fakes.account.reply(arg.substr(0, eq), reply);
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
