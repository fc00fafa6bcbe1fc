/*
 * Fetches an update manifest, then downloads an offered package and swaps it in for the program
 * file. Both requests finish in callbacks, which capture copies or a shared Download and do not
 * reach back into the Updater. During an install the body sink fills the temporary file and notes
 * a bad status or write error; the completion callback turns those notes into one error, or goes
 * on to verify, sync and rename. A shared busy flag keeps installs from overlapping.
 */
#include "src/update/updater.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "kit/error.h"
#include "kit/files.h"
#include "kit/paths.h"

namespace brumlet {
namespace {

// Long enough for a large package on a slow line.
constexpr std::chrono::milliseconds kPackageLimit{60 * 60 * 1000};
constexpr std::chrono::hours kStaleDownloadAge{1};

bool is_https(const std::string& url) {
  return url.rfind("https://", 0) == 0;
}

// "/apps/b.AppImage" gives "/apps", and "/b.AppImage" gives "/" where plain cutting would leave an
// empty string. The path must contain a slash; callers have checked that it starts with one.
std::string folder_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// The download in flight: the temporary file and what arrived so far.
struct Download {
  std::string target;
  std::string temp;
  int fd = -1;
  mode_t mode = 0;
  MinisignSignature signature;
  InstallEvents events;
  bool started = false;
  // This and bad_status stay zero while all is well. The sink sets them so that the completion
  // callback can name the real cause instead of a general transfer error.
  int write_errno = 0;
  long bad_status = 0;

  // Runs when the last holder lets go, which covers the early returns and failures. An empty temp
  // means that no file was created or that it has already been renamed.
  ~Download() {
    if (fd >= 0) ::close(fd);
    if (!temp.empty()) ::unlink(temp.c_str());
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      // A short write is no error: the loop goes on with the remainder.
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reports the start at most once: on the first good chunk or, when the body was empty, at
  // completion with no length.
  void start(std::optional<uint64_t> length) {
    if (started) return;
    started = true;
    if (events.started) events.started(length);
  }

  // After the download: verified, then given the mode and renamed over the
  // target. The temporary file goes whatever happens.
  Result<void> finish(const MinisignKey& key) {
    if (auto verified = verify_minisign_file(key, signature, fd); !verified) {
      return fail("The update did not pass its signature check: " + verified.error() + ".");
    }
    const auto io = [](const char* what) {
      return fail(std::string(what) + ": " + os_error_description(errno) + ".");
    };
    // mkostemp creates the file with mode 0600, so without this the new program could not be run.
    // The sync must precede the rename, or a crash could leave the target's name on incomplete
    // data.
    if (::fchmod(fd, mode) != 0) return io("The update could not be prepared");
    if (::fsync(fd) != 0) return io("The update could not be written");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      return io("The update could not replace the program file");
    }
    // Keeps the destructor from unlinking a name this download no longer owns.
    temp.clear();
    // Makes the rename durable; the install stands either way.
    if (const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }
};

}  // namespace

std::string updater_endpoint(const std::string& configured) {
#if BRUMLET_TEST_HOOKS
  if (const char* test = test_env("BRUMLET_TEST_UPDATER_ENDPOINT"); test != nullptr && *test) {
    return test;
  }
#endif
  return configured;
}

Result<std::string> self_update_target() {
  const char* image = std::getenv("APPIMAGE");
  if (image == nullptr || *image == '\0') {
    return fail("This copy of Brumlet is not running as an AppImage, so it cannot update itself.");
  }
  const std::string path(image);
  if (path[0] != '/') {
    return fail(
        "The AppImage's location is not an absolute path, so Brumlet cannot update itself.");
  }
  struct stat st {};
  // lstat does not follow links: a rename would replace the link itself and leave the program
  // behind it unchanged.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail("The AppImage " + path +
                " is not a regular file, so Brumlet cannot update itself.");
  }
  if (::access(folder_of(path).c_str(), W_OK) != 0) {
    return fail("The folder " + folder_of(path) +
                " is not writable, so Brumlet cannot replace itself there.");
  }
  return path;
}

Updater::Updater(HttpClient client, UpdaterConfig config)
    : client_(std::move(client)), config_(std::move(config)) {}

void Updater::check(CheckDone done) const {
  if (!is_https(config_.endpoint)) {
    done(fail("The update address is not an https address."));
    return;
  }
  HttpRequest request;
  request.method = "GET";
  request.url = config_.endpoint;
  request.follow_https_redirects = true;
  client_.send(std::move(request), [done = std::move(done), running = config_.running_version,
                                    platform = config_.platform](HttpOutcome outcome) {
    if (!outcome) {
      done(fail("The update manifest could not be fetched: " + outcome.error() + "."));
      return;
    }
    if (outcome->status != 200) {
      done(fail("The update server answered with HTTP status " + std::to_string(outcome->status) +
                "."));
      return;
    }
    done(read_update_manifest(outcome->body, running, platform));
  });
}

void Updater::install(const UpdateOffer& offer, const std::string& target, InstallEvents events,
                      InstallDone done) {
  // exchange tests and sets in one step, so only one of two simultaneous calls gets past. The
  // refused call must not go through release, which would clear the flag of the install still
  // running.
  if (busy_->exchange(true)) {
    done(fail("An update is already being installed."));
    return;
  }
  // Clears the flag before calling back, so that the callback itself may start another install.
  auto release = [busy = busy_](InstallDone& finish, Result<void> result) {
    busy->store(false);
    finish(std::move(result));
  };
  if (!config_.key) return release(done, fail("This build of Brumlet has no update key."));
  if (!is_https(offer.url)) return release(done, fail("The update's address is not https."));
  auto signature = parse_minisign_signature(offer.signature);
  if (!signature)
    return release(done, fail("The update's signature is not valid: " + signature.error() + "."));
  struct stat st {};
  if (target.empty() || target[0] != '/' || ::lstat(target.c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    return release(done, fail("The program file " + target + " cannot be replaced."));
  }

  auto download = std::make_shared<Download>();
  download->target = target;
  // Keeps the permission bits and drops the file type: 0100751 becomes 0751.
  download->mode = st.st_mode & 07777;
  download->signature = std::move(*signature);
  download->events = std::move(events);
  // A download that a killed run left behind; one modified within the hour
  // may be another copy's download in progress.
  remove_stale_siblings_of(target, kStaleDownloadAge, Links::Refuse);
  const std::string folder = folder_of(target);
  // The temporary file sits beside the target because rename works only within one filesystem.
  // mkostemp replaces the X's in place, so pattern then holds the real name.
  std::string pattern =
      folder + "/" + sibling_prefix(name_of(target), name_max_in(folder)) + "XXXXXX";
  download->fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (download->fd < 0) {
    return release(done, fail("The update could not be stored next to the program file: " +
                              os_error_description(errno) + "."));
  }
  download->temp = pattern;

  HttpRequest request;
  request.method = "GET";
  request.url = offer.url;
  request.follow_https_redirects = true;
  request.limit = kPackageLimit;
  // Runs on the I/O thread.
  request.body_sink = [download](const BodyChunk& chunk) {
    if (chunk.status < 200 || chunk.status > 299) {
      download->bad_status = chunk.status;
      return false;
    }
    download->start(chunk.content_length);
    if (!download->write_all(chunk.data)) return false;
    if (download->events.progress) download->events.progress(chunk.data.size());
    return true;
  };
  client_.send(std::move(request), [download, key = *config_.key, release,
                                    done = std::move(done)](HttpOutcome outcome) mutable {
    Result<void> result;
    // A response without a body gives the sink nothing to record, so the outcome's status is
    // checked too. That also refuses a 206, which the sink lets through.
    if (download->bad_status != 0 || (outcome && outcome->status != 200)) {
      const long status = download->bad_status != 0 ? download->bad_status : outcome->status;
      result = fail("The update server answered with HTTP status " + std::to_string(status) + ".");
    } else if (download->write_errno != 0) {
      result = fail(
          "The update could not be written: " + os_error_description(download->write_errno) + ".");
    } else if (!outcome) {
      result = fail("The update could not be downloaded: " + outcome.error() + ".");
    } else {
      download->start(std::nullopt);
      // Marks the end of the download, not of the install: the signature check is still to come.
      if (download->events.finished) download->events.finished();
      result = download->finish(key);
    }
    // The temporary file is gone before the answer.
    download.reset();
    release(done, std::move(result));
  });
}

}  // namespace brumlet
