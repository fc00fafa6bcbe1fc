// https-bench HTTPS_BASE HTTP_BASE [ROUNDS] [CALLS]: the cost of one
// `auth_status` (a token renewal and a device check, two requests on
// connections of their own) over HTTPS and over plain HTTP, against a fake
// of both services at each base (bench/https_fake.py, another process, so
// this process's CPU time is the client's alone; its certificate's CA comes
// in BRUMLET_TEST_CA_FILE). Rounds of CALLS calls alternate between the two
// after one warm-up round of each; prints the median per call, wall and CPU.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "kit/clock.h"
#include "src/auth/session.h"
#include "src/auth/status.h"
#include "src/runtime.h"
#include "src/settings.h"

namespace {

using namespace brumlet;

struct Cost {
  double wall_ms = 0, cpu_ms = 0;
};

double cpu_ms_now() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

bool signed_in(const AuthContext& auth) {
  std::promise<Result<ordered_json>> reply;
  auth_status(auth, Runtime::shared(), [&](Result<ordered_json> r) { reply.set_value(r); });
  const auto r = reply.get_future().get();
  return r && (*r)["signedIn"].get<bool>() && (*r)["offlineDaysLeft"] == 30;
}

Cost round(const AuthContext& auth, const char* base, int calls) {
  ::setenv("BRUMLET_FUNCTIONS_BASE", base, 1);
  ::setenv("BRUMLET_TEST_IDENTITY_BASE", base, 1);
  const double cpu = cpu_ms_now();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!signed_in(auth)) {
      std::fprintf(stderr, "https-bench: auth_status against %s did not admit the device\n", base);
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::milli> wall = std::chrono::steady_clock::now() - start;
  return {wall.count() / calls, (cpu_ms_now() - cpu) / calls};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
  const int calls = argc > 4 ? std::atoi(argv[4]) : 200;
  if (argc < 3 || rounds < 1 || calls < 1) {
    std::fprintf(stderr, "usage: https-bench HTTPS_BASE HTTP_BASE [ROUNDS] [CALLS]\n");
    return 2;
  }
  const char* sides[] = {argv[1], argv[2]};
  char dir[] = "/tmp/brumlet-https-bench-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;

  ::setenv("XDG_CONFIG_HOME", dir, 1);
  ::setenv("BRUMLET_TEST_SECRET_STORE", "none", 1);
  ::setenv("BRUMLET_FIREBASE_API_KEY", "test-api-key", 1);
  ::setenv("BRUMLET_SITE_URL", "https://site.test", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  Settings settings;
  settings.reminders = false;  // no status report beside the check
  (void)save_settings_file(settings);
  SystemWallClock clock;
  save_session({"a@b.cd", "u1", clock.unix_now(), "dev1"});
  MemorySecretStore store;
  (void)store.write("rt-seed");
  const AuthContext auth{HttpClient::shared(), std::make_shared<AppState>(), &clock, &store};

  std::vector<double> wall[2], cpu[2];
  for (int r = 0; r <= rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      const Cost c = round(auth, sides[side], calls);
      if (r == 0) continue;  // warm-up
      wall[side].push_back(c.wall_ms);
      cpu[side].push_back(c.cpu_ms);
    }
  }
  Runtime::shared().wait_idle();
  const char* names[] = {"https", "http"};
  for (int side = 0; side < 2; ++side) {
    std::printf("auth_status over %-5s  wall %7.3f ms  cpu %7.3f ms per call\n", names[side],
                median(wall[side]), median(cpu[side]));
  }
  std::printf("https / http: wall %.2f, cpu %.2f (medians of %d interleaved rounds of %d calls)\n",
              median(wall[0]) / median(wall[1]), median(cpu[0]) / median(cpu[1]), rounds, calls);
  std::filesystem::remove_all(dir);
  return 0;
}
