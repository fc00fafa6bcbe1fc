// The parallel walk. Each folder is a node, listed by whichever thread claims
// it first, in pieces of at most kChunkEntries entries; its subfolders become
// nodes of their own. The walking thread replays the pieces depth first,
// which gives exactly the order of the single-threaded walk, and lists itself
// every node it reaches that nobody has claimed.
//
// Nothing is handed over while every thread has work: a lister that finishes
// a folder goes on into that folder's subfolders, depth first, as the single
// walk would. Only when a helper is idle does a lister hand over a batch, the
// subfolders it has not entered yet from its shallowest folder that has any
// (the largest share, and the furthest from its own way), with one wake-up.
// A tree with nothing to share, such as a chain of single folders, stays on
// the walking thread and the helpers sleep. While the walking thread waits
// for a piece that a helper is listing, it lists a handed-over node itself,
// or spins a moment before it sleeps.
//
// Work far ahead fills the backlog (below) with what the walking thread
// needs last. Once the backlog is half full and the walking thread lists
// folders itself, helpers on lanes behind it stop at their next folder,
// hand back what they have not entered, and take what the walking thread
// hands over from its folders above theirs.
//
// Pieces listed but not yet replayed are capped: past kBufferedLimit entries
// a helper pauses unless the walking thread has replayed every piece of its
// node and waits for the next, and it goes on once the walking thread has
// replayed the backlog down to half, so memory stays flat whatever runs
// ahead.
//
// Descriptors (kit/open_folders.h) stay within the budget: a folder's is kept
// while subfolders are still to be opened in it, and where room runs out the
// oldest one nobody uses is given up. A helper leaves the walking thread room
// for two and gives back a folder it finds no room for, which the walking
// thread then lists in its turn; the walking thread gives up folders it lists
// itself further up, as the single walk does, so no thread waits for a
// descriptor and the items are the same at any limit.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "kit/fd.h"
#include "kit/fd_budget.h"
#include "kit/listing.h"
#include "kit/open_folders.h"
#include "kit/paths.h"
#include "kit/walker.h"

namespace brumlet {

size_t walk_threads() {
  if (const char* v = std::getenv("BRUMLET_WALK_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(v, &end, 10);
    if (errno == 0 && *end == '\0' && v[0] != '-' && n >= 1 && n <= 64) return n;
  }
  // The CPUs this process may run on, not those of the machine.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const size_t cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                           ? static_cast<size_t>(CPU_COUNT(&cpus))
                           : std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

namespace {

constexpr size_t kChunkEntries = 512;
constexpr size_t kBufferedLimit = 8192;
constexpr size_t kResumeBelow = kBufferedLimit / 2;
// Past this backlog, work far ahead of the walking thread gives way to work
// near it (see Lane).
constexpr size_t kFarBacklog = kBufferedLimit / 2;
constexpr size_t kNone = static_cast<size_t>(-1);
// How long the walking thread spins for a piece before it sleeps on it.
constexpr std::chrono::microseconds kSpin{20};

inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

using folders::Folder;
using folders::FolderHold;
using folders::OpenFolders;
using folders::Room;
using listing::Child;

struct Node;

// Room a helper leaves free for the walking thread, which lists a folder and
// opens the next one below it.
constexpr size_t kWalkingRoom = 2;

struct Entry {
  std::string name;  // empty: an error about the node's own folder
  int error = 0;
  EntryKind kind = EntryKind::Other;
  int st_index = -1;            // into Chunk::stats
  std::shared_ptr<Node> child;  // a folder to enter
};

struct Chunk {
  std::vector<Entry> entries;
  std::vector<struct stat> stats;
};

enum class NodeState : uint8_t { Waiting, Listing, Done };

struct Node {
  // Only for the start and handed-over nodes: a lister that goes into a
  // folder builds paths in its own buffer, since copying every folder's path
  // would cost a deep tree time in its depth squared.
  std::string path;
  std::string name;
  size_t depth = 0;
  // The folder it is to be opened in.
  FolderHold parent;
  dev_t parent_dev = listing::kNoDevice;
  dev_t dev = listing::kNoDevice;  // when the entry's metadata was read
  FolderHold opened;               // the start, opened by the walking thread
  // The caller skipped the folder: nothing more of it is listed.
  std::atomic<bool> skipped{false};
  // Waiting to Listing by whoever claims it, back to Waiting where it was
  // given back; to Done under the walk's lock.
  std::atomic<NodeState> state{NodeState::Waiting};
  // Under the walk's lock.
  std::deque<std::unique_ptr<Chunk>> chunks;
  std::condition_variable* held_back = nullptr;  // its lister waits there for room
  // Counts the pieces and the end its lister left, for a wait without the lock.
  std::atomic<uint32_t> news{0};
};

bool claim(Node& node) {
  NodeState waiting = NodeState::Waiting;
  return node.state.compare_exchange_strong(waiting, NodeState::Listing);
}

struct Context {
  listing::Rules rules;
  OpenFolders& folders;
  std::atomic<bool> stop{false};
};

// A folder's path in `path` (its first `length` bytes) becomes its entry's.
void enter_name(std::string& path, size_t length, std::string_view name) {
  path.resize(length);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

// Lists one node piece by piece, by the rules of the single walk. The first
// `length` bytes of `path` hold the folder's path whenever it lists.
class Lister {
 public:
  Lister(Node& node, Context& context, Room& room, std::string& path, size_t length,
         std::unique_ptr<char[]> block = nullptr)
      : node_(node),
        context_(context),
        room_(room),
        path_(path),
        length_(length),
        block_(std::move(block)) {}
  ~Lister() { end(); }
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  // The listing block, for the next lister once this one is at its end.
  std::unique_ptr<char[]> take_block() {
    return block_ ? std::move(block_) : listing_.take_block();
  }

  // The folder could not be opened for want of a descriptor: the node is to
  // be given back, as it was.
  bool no_room() const { return no_room_; }

  // Fills `chunk`; false once the folder is at its end.
  bool next(Chunk& chunk) {
    if (!opened_) {
      if (!open(chunk)) return end();
    } else if (!pinned_ && !pin_again(chunk)) {
      return end();
    }
    while (chunk.entries.size() < kChunkEntries) {
      if (context_.stop.load(std::memory_order_relaxed) ||
          node_.skipped.load(std::memory_order_relaxed)) {
        return end();
      }
      const struct dirent64* entry = listing_.next();
      if (entry == nullptr) {
        if (errno != 0) chunk.entries.push_back(Entry{{}, errno, EntryKind::Other, -1, nullptr});
        return end();
      }
      add(chunk, entry->d_name, entry->d_type);
    }
    // A drained listing needs the descriptor again only for its next piece.
    if (listing_.drained()) unpin();
    return true;
  }

  // Between pieces: reads the rest of the listing into memory and gives the
  // descriptor up where nobody else uses it. False when it gave nothing up.
  bool give_up() {
    if (!dir_ || !pinned_ || listing_.drained()) return false;
    block_ = listing_.drain();
    OpenFolders& folders = context_.folders;
    folders.idle(*dir_);
    unpin();
    return folders.give_up(*dir_);
  }

 private:
  // The descriptor stays open only for the subfolders still to be opened:
  // in a process with threads every growth of the descriptor table waits
  // for an RCU grace period, which a deep tree would pay again and again.
  //
  // A folder whose descriptor is the only one the process's walks hold is not
  // listed idle: a chain's folder is left at once for the next, and giving
  // up the one descriptor there is would make no room.
  bool end() {
    unpin();
    if (dir_) {
      if (dir_->holds.load(std::memory_order_acquire) > 1 && context_.folders.budget().held() > 1) {
        context_.folders.idle(*dir_);
      }
      dir_.reset();
    }
    return false;
  }

  void unpin() {
    if (!pinned_) return;
    context_.folders.unpin(*dir_);
    pinned_ = false;
  }

  bool pin_again(Chunk& chunk) {
    fd_ = context_.folders.pin(*dir_, room_);
    if (fd_ < 0) {
      chunk.entries.push_back(Entry{{}, errno, EntryKind::Other, -1, nullptr});
      return false;
    }
    pinned_ = true;
    return true;
  }

  // Opens the node's folder in its parent; -1 with errno where it cannot.
  int open_in_parent(Folder& folder) {
    OpenFolders& folders = context_.folders;
    Folder& parent = *node_.parent;
    int fd = folders.pin(parent, room_);
    if (fd >= 0) {
      fd = folders.open(folder, fd, room_);
      const int err = errno;
      folders.unpin(parent);
      errno = err;
      if (fd >= 0) return fd;
    }
    no_room_ = (errno == EMFILE || errno == ENFILE) && room_.helper();
    return -1;
  }

  bool open(Chunk& chunk) {
    opened_ = true;
    if (node_.opened) {
      dir_ = std::move(node_.opened);
    } else {
      auto folder = std::make_shared<Folder>(context_.folders, node_.parent.shared(), node_.name);
      if (open_in_parent(*folder) < 0) {
        if (no_room_) return false;
        node_.parent.reset();
        chunk.entries.push_back(Entry{{}, errno, EntryKind::Other, -1, nullptr});
        return false;
      }
      dir_ = FolderHold::adopt(std::move(folder));
      node_.parent.reset();
    }
    pinned_ = true;
    fd_ = dir_->fd();
    dev_ = node_.dev;
    if (!context_.rules.may_list(fd_, node_.parent_dev, dev_)) return false;
    listing_ = listing::DirListing(fd_, std::move(block_));
    return true;
  }

  void add(Chunk& chunk, const char* name, unsigned char d_type) {
    const listing::Rules& rules = context_.rules;
    const WalkOptions& options = rules.options();
    const size_t depth = node_.depth + 1;
    struct stat st {};
    const Child c = rules.inspect(fd_, name, d_type, st);
    if (c.fate == Child::Fate::Error) {
      chunk.entries.push_back(Entry{name, c.error, EntryKind::Other, -1, nullptr});
      return;
    }
    if (c.fate == Child::Fate::Hidden) return;
    const bool enter = rules.enters(c.kind, depth);
    if (options.filter) {
      enter_name(path_, length_, name);
      const std::string_view path(path_);
      const WalkItem item{path,
                          path.substr(path.size() - std::strlen(name)),
                          fd_,
                          depth,
                          0,
                          c.kind,
                          c.has_st ? &st : nullptr};
      if (!options.filter(item)) return;
    }
    Entry e{name, 0, c.kind, -1, nullptr};
    if (c.has_st) {
      e.st_index = static_cast<int>(chunk.stats.size());
      chunk.stats.push_back(st);
    }
    if (enter) {
      auto child = std::make_shared<Node>();
      child->name = name;
      child->depth = depth;
      child->parent = FolderHold(dir_.shared());
      child->parent_dev = dev_;
      if (c.has_st) child->dev = st.st_dev;
      e.child = std::move(child);
    }
    chunk.entries.push_back(std::move(e));
  }

  Node& node_;
  Context& context_;
  Room& room_;
  bool opened_ = false;
  bool no_room_ = false;
  FolderHold dir_;
  bool pinned_ = false;
  int fd_ = -1;  // while pinned
  dev_t dev_ = listing::kNoDevice;
  listing::DirListing listing_;
  std::string& path_;
  const size_t length_;
  std::unique_ptr<char[]> block_;  // until the folder is opened, and once its listing is drained
};

}  // namespace

// A hand-over's lane is the place in the walking thread's stack of folders
// whose piece it came from: everything of lane L comes after what the walking
// thread reaches through its folders deeper than L, so a higher lane is
// nearer. Once the backlog is large, helpers on lanes below `near_lane` stop
// at their next folder, hand back what they have not entered and take nearer
// work, which the walking thread hands over from its deeper folders: else the
// backlog fills with work far ahead, and the walking thread lists what it
// needs next alone.
struct Offer {
  size_t lane = 0;
  std::shared_ptr<Node> node;
};

// What the walking thread and the helpers share, under `lock`.
struct WalkPool::Shared {
  std::mutex lock;
  std::condition_variable work;   // helpers: a batch to take, room again, the end
  std::condition_variable ready;  // the walking thread: a piece or the end of its node
  std::vector<std::thread> helpers;
  bool closing = false;
  // The walk in progress, if any.
  Context* context = nullptr;
  std::deque<Offer> offered;  // handed over, not necessarily still waiting; nearest lane first
  size_t buffered = 0;        // entries listed ahead, not yet replayed
  // For the walking thread to read without the lock.
  std::atomic<size_t> backlog{0};
  size_t near_lane = 0;
  std::vector<size_t> lanes;     // of the helpers inside the walk's nodes
  size_t listing = 0;            // helpers inside the walk's nodes
  std::vector<Node*> held_back;  // nodes whose helpers the cap paused
  size_t idle = 0;               // helpers waiting for a batch or for room
  Node* wanted = nullptr;        // the node the walking thread replays
  bool replay_waiting = false;
  // Read by listers without the lock: a helper has nothing to do.
  std::atomic<bool> hungry{false};

  bool room() const {
    return context != nullptr && !context->stop.load() && buffered < kBufferedLimit;
  }

  bool far(size_t lane) const { return buffered >= kFarBacklog && lane < near_lane; }

  bool takeable(size_t lane) const { return room() && !far(lane); }

  void add_backlog(size_t entries) {
    buffered += entries;
    backlog.store(buffered, std::memory_order_relaxed);
  }

  void remove_backlog(size_t entries) {
    buffered -= entries;
    backlog.store(buffered, std::memory_order_relaxed);
  }

  // The hand-overs a helper may take now, counted up to `most`.
  size_t takeable_count(size_t most) const {
    size_t n = 0;
    for (auto it = offered.begin(); it != offered.end() && n < most && takeable(it->lane); ++it)
      ++n;
    return n;
  }

  void update_hungry() {
    hungry.store(room() && idle > takeable_count(idle + 1), std::memory_order_relaxed);
  }

  // Under the lock, after a piece or the end of `node`.
  void wake_replay(Node& node) {
    node.news.fetch_add(1, std::memory_order_release);
    if (&node == wanted && replay_waiting) ready.notify_one();
  }

  // Hands `nodes`, subfolders of `folder`, to the idle helpers with one
  // wake-up; false when none would take them, unless `keep` leaves them for
  // the next helper that runs out of work. Handed back (`back`), they go
  // before the rest of their lane, as they lie inside what was taken of it.
  bool offer_locked(const std::vector<std::shared_ptr<Node>>& nodes, std::string_view folder,
                    size_t lane, bool keep = false, bool back = false) {
    const bool taken = !nodes.empty() && (keep || (idle > 0 && takeable(lane)));
    if (taken) {
      for (const std::shared_ptr<Node>& n : nodes) {
        if (n->path.empty()) {
          n->path = folder;
          enter_name(n->path, folder.size(), n->name);
        }
      }
      const auto at = std::partition_point(offered.begin(), offered.end(), [&](const Offer& o) {
        return back ? o.lane > lane : o.lane >= lane;
      });
      std::vector<Offer> batch;
      batch.reserve(nodes.size());
      for (const std::shared_ptr<Node>& n : nodes)
        batch.push_back(Offer{lane, n});
      offered.insert(at, batch.begin(), batch.end());
      if (idle > 0 && takeable(lane)) {
        if (nodes.size() >= idle) {
          work.notify_all();
        } else {
          for (size_t i = 0; i < nodes.size(); ++i)
            work.notify_one();
        }
      }
    }
    // The helpers left without a folder still want one: nothing else
    // would wake them while the others are busy.
    update_hungry();
    return taken;
  }

  bool offer(const std::vector<std::shared_ptr<Node>>& nodes, std::string_view folder,
             size_t lane) {
    std::lock_guard guard(lock);
    return offer_locked(nodes, folder, lane);
  }

  // Under the lock: `entries` replayed entries of a helper's piece leave the
  // backlog.
  void replayed(size_t entries) {
    const size_t before = buffered;
    remove_backlog(entries);
    shrunk(before, false);
  }

  // Under the lock, after the backlog went down from `before`: helpers
  // paused by the cap go on once it is down to half, and work far ahead may
  // be taken again once it is small.
  void shrunk(size_t before, bool cut_short) {
    const bool resumed = cut_short || (before >= kResumeBelow && buffered < kResumeBelow);
    if (resumed) resume();
    if (resumed || (before >= kFarBacklog && buffered < kFarBacklog)) {
      if (idle > 0 && !offered.empty()) work.notify_all();
      update_hungry();
    }
  }

  void resume() {
    for (Node* n : held_back)
      n->held_back->notify_one();
  }

  // Under the lock: the caller skipped `node`. What was listed of it and
  // below it goes, nodes not yet claimed are never listed, and those being
  // listed end at their next entry.
  void drop(std::shared_ptr<Node> node) {
    const size_t before = buffered;
    bool cut_short = false;
    std::vector<std::shared_ptr<Node>> pending{std::move(node)};
    while (!pending.empty()) {
      std::shared_ptr<Node> n = std::move(pending.back());
      pending.pop_back();
      n->skipped.store(true);
      NodeState waiting = NodeState::Waiting;
      if (!n->state.compare_exchange_strong(waiting, NodeState::Done) &&
          waiting == NodeState::Listing) {
        cut_short = true;
      }
      for (const auto& chunk : n->chunks) {
        remove_backlog(chunk->entries.size());
        for (const Entry& e : chunk->entries) {
          if (e.child) pending.push_back(e.child);
        }
      }
      n->chunks.clear();
    }
    shrunk(before, cut_short);
  }

  void help() {
    std::unique_lock guard(lock);
    for (;;) {
      if (closing) return;
      if (offered.empty() || !takeable(offered.front().lane)) {
        if (room()) hungry.store(true, std::memory_order_relaxed);
        ++idle;
        work.wait(guard);
        --idle;
        continue;
      }
      Offer taken = std::move(offered.front());
      offered.pop_front();
      if (!claim(*taken.node)) continue;
      Context& ctx = *context;
      ++listing;
      lanes.push_back(taken.lane);
      guard.unlock();
      walk_down(std::move(taken.node), ctx, taken.lane);
      guard.lock();
      lanes.erase(std::find(lanes.begin(), lanes.end(), taken.lane));
      if (--listing == 0 && ctx.stop.load()) ready.notify_all();
    }
  }

  // Lists `node`, then goes on into its subfolders depth first, each one it
  // claims before anyone else; ends when nothing below is left unclaimed,
  // when its lane falls behind (what it has not entered is handed back), or
  // when the walk ends.
  void walk_down(std::shared_ptr<Node> node, Context& ctx, size_t lane) {
    struct Level {
      std::vector<std::shared_ptr<Node>> nodes;
      size_t length = 0;   // of their folder's path in `path`
      size_t next = 0;     // the next one to go into
      size_t offered = 0;  // those before were handed over or passed
    };
    std::vector<Level> levels;
    size_t lowest = kNone;  // no level below may still have nodes to hand over
    std::string path = node->path;
    std::unique_ptr<char[]> block;
    while (node) {
      std::vector<std::shared_ptr<Node>> below;
      const size_t length = path.size();
      bool behind = false;
      if (!list(*node, ctx, lane, below, path, block, behind)) return;
      if (!below.empty() && !node->skipped.load()) {
        levels.push_back(Level{std::move(below), length, 0, 0});
        if (lowest == kNone) lowest = levels.size() - 1;
      }
      node.reset();
      if (behind) {
        // Shallowest first, so that the deepest, the next in the walk's
        // order, end up first.
        std::lock_guard guard(lock);
        for (Level& level : levels) {
          std::vector<std::shared_ptr<Node>> batch;
          for (size_t i = std::max(level.next, level.offered); i < level.nodes.size(); ++i) {
            if (level.nodes[i]->state.load(std::memory_order_relaxed) == NodeState::Waiting)
              batch.push_back(level.nodes[i]);
          }
          offer_locked(batch, std::string_view(path).substr(0, level.length), lane, true, true);
        }
        return;
      }
      while (!levels.empty() && !node) {
        Level& level = levels.back();
        if (level.next == level.nodes.size()) {
          levels.pop_back();
          continue;
        }
        std::shared_ptr<Node>& next = level.nodes[level.next++];
        if (claim(*next)) {
          node = std::move(next);
          enter_name(path, level.length, node->name);
        }
      }
      if (lowest != kNone && lowest >= levels.size()) lowest = kNone;
      // The lowest level's nodes are the largest share and the furthest
      // from this thread's way.
      while (node && lowest != kNone && hungry.load(std::memory_order_relaxed)) {
        Level& level = levels[lowest];
        std::vector<std::shared_ptr<Node>> batch;
        for (size_t i = std::max(level.next, level.offered); i < level.nodes.size(); ++i) {
          if (level.nodes[i]->state.load(std::memory_order_relaxed) == NodeState::Waiting)
            batch.push_back(level.nodes[i]);
        }
        if (!batch.empty()) {
          if (offer(batch, std::string_view(path).substr(0, level.length), lane))
            level.offered = level.nodes.size();
          break;
        }
        level.offered = level.nodes.size();
        lowest = lowest + 1 < levels.size() ? lowest + 1 : kNone;
      }
    }
  }

  // Lists one claimed node, whose path `path` holds, and leaves its pieces
  // for the replay; collects its subfolders in `below`. False when the walk
  // ended. A node it finds no descriptor for goes back to the walking
  // thread, and the helper stops as if behind.
  bool list(Node& node, Context& ctx, size_t lane, std::vector<std::shared_ptr<Node>>& below,
            std::string& path, std::unique_ptr<char[]>& block, bool& behind) {
    Room room(ctx.folders, Room::Role::Helper, kWalkingRoom);
    Lister lister(node, ctx, room, path, path.size(), std::move(block));
    const auto keep_block = [&] { block = lister.take_block(); };
    std::condition_variable room_again;
    for (bool more = true; more;) {
      auto chunk = std::make_unique<Chunk>();
      more = lister.next(*chunk);
      std::unique_lock guard(lock);
      if (lister.no_room()) {
        node.state.store(node.skipped.load() ? NodeState::Done : NodeState::Waiting);
        wake_replay(node);
        behind = true;
        keep_block();
        return true;
      }
      // The node the walking thread waits for goes on only once its pieces
      // are replayed, else a slow caller would have the whole folder listed.
      while (!ctx.stop.load() && !node.skipped.load() && buffered >= kBufferedLimit &&
             (&node != wanted || !node.chunks.empty())) {
        held_back.push_back(&node);
        node.held_back = &room_again;
        room_again.wait(guard);
        held_back.erase(std::find(held_back.begin(), held_back.end(), &node));
        node.held_back = nullptr;
      }
      if (ctx.stop.load() || node.skipped.load()) {
        node.state.store(NodeState::Done);
        keep_block();
        return !ctx.stop.load();
      }
      if (!chunk->entries.empty()) {
        add_backlog(chunk->entries.size());
        for (const Entry& e : chunk->entries) {
          if (e.child) below.push_back(e.child);
        }
        node.chunks.push_back(std::move(chunk));
      }
      if (!more) {
        node.state.store(NodeState::Done);
        behind = far(lane);
      }
      wake_replay(node);
    }
    keep_block();
    return true;
  }
};

WalkPool::WalkPool(size_t threads)
    : threads_(std::max<size_t>(1, threads)), shared_(std::make_unique<Shared>()) {}

WalkPool::~WalkPool() {
  {
    std::lock_guard guard(shared_->lock);
    shared_->closing = true;
  }
  shared_->work.notify_all();
  for (std::thread& t : shared_->helpers)
    t.join();
}

namespace {

std::vector<std::shared_ptr<Node>> folders_of(const Chunk& chunk) {
  std::vector<std::shared_ptr<Node>> nodes;
  for (const Entry& e : chunk.entries) {
    if (e.child) nodes.push_back(e.child);
  }
  return nodes;
}

// The walking thread's place in one node.
struct Cursor {
  std::shared_ptr<Node> node;
  size_t length = 0;  // of the folder's path in the replay's buffer
  std::unique_ptr<Chunk> chunk;
  size_t at = 0;
  bool from_helper = false;     // the piece counts in the backlog
  std::unique_ptr<Lister> own;  // when this thread lists the node itself
  bool own_done = false;
  size_t offered = 0;  // the piece's entries before were handed over or passed
};

// The walking thread finds room as the single walk does: it gives up an
// idle descriptor, or one of the folders it lists itself further up, and
// with none left goes past the budget by the one it needs.
class Replay final : public Room {
 public:
  Replay(WalkPool::Shared& shared, Context& context,
         const std::function<WalkStep(const WalkItem&)>& visit)
      : Room(context.folders, Role::Walking),
        shared_(shared),
        context_(context),
        visit_(visit),
        ahead_room_(context.folders, Role::Helper, kWalkingRoom) {}
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Ends the walk for the helpers: none is inside one of its nodes after.
  ~Replay() override {
    std::unique_lock guard(shared_.lock);
    context_.stop.store(true);
    shared_.work.notify_all();
    shared_.resume();
    shared_.ready.wait(guard, [&] { return shared_.listing == 0; });
    shared_.context = nullptr;
    shared_.wanted = nullptr;
    shared_.replay_waiting = false;
    shared_.buffered = 0;
    shared_.backlog.store(0);
    shared_.near_lane = 0;
    shared_.offered.clear();
    shared_.hungry.store(false);
  }

  bool run(std::shared_ptr<Node> start) {
    claim(*start);
    path_ = start->path;
    stack_.push_back(Cursor{std::move(start), path_.size(), nullptr, 0, false, nullptr, false, 0});
    own(stack_.back());
    while (!stack_.empty()) {
      Cursor& c = stack_.back();
      if (c.chunk && c.at < c.chunk->entries.size()) {
        if (!yield(c)) return false;
        continue;
      }
      if (!c.own) {
        next_piece(c);
        continue;
      }
      c.chunk.reset();
      if (c.own_done) {
        pop();
        continue;
      }
      auto chunk = std::make_unique<Chunk>();
      c.own_done = !c.own->next(*chunk);
      if (c.own_done) spare_ = c.own->take_block();
      c.chunk = std::move(chunk);
      new_piece(c);
    }
    return true;
  }

 private:
  // A folder this thread lists itself further up; the top's lister is the
  // one asking.
  bool give_up_own() override {
    for (; lowest_live_ + 1 < stack_.size(); ++lowest_live_) {
      Cursor& c = stack_[lowest_live_];
      if (c.own && !c.own_done && c.own->give_up()) return true;
    }
    return false;
  }

  bool yield(Cursor& c) {
    Entry& e = c.chunk->entries[c.at++];
    const Node& node = *c.node;
    const struct stat* st = e.st_index >= 0 ? &c.chunk->stats[e.st_index] : nullptr;
    WalkStep step;
    if (e.name.empty()) {
      path_.resize(c.length);
      const WalkItem item{path_,   file_name(path_), -1,     node.depth,
                          e.error, EntryKind::Other, nullptr};
      step = visit_(item);
    } else {
      enter_name(path_, c.length, e.name);
      const std::string_view path(path_);
      const WalkItem item{
          path, path.substr(path.size() - e.name.size()), -1, node.depth + 1, e.error, e.kind, st};
      step = visit_(item);
    }
    if (step == WalkStep::Stop) return false;
    if (!e.child) return true;
    if (step == WalkStep::SkipDir) {
      std::lock_guard guard(shared_.lock);
      shared_.drop(std::move(e.child));
    } else {
      stack_.push_back(
          Cursor{std::move(e.child), path_.size(), nullptr, 0, false, nullptr, false, 0});
      offer_pending();
    }
    return true;
  }

  // This thread lists the cursor's node itself.
  void own(Cursor& c) {
    c.own = std::make_unique<Lister>(*c.node, context_, *this, path_, c.length, std::move(spare_));
    c.from_helper = false;
    lowest_live_ = std::min(lowest_live_, stack_.size() - 1);
  }

  void new_piece(Cursor& c) {
    c.at = 0;
    c.offered = 0;
    const size_t index = stack_.size() - 1;
    if (lowest_ == kNone || lowest_ > index) lowest_ = index;
    if (!c.from_helper && floor_ < index &&
        shared_.backlog.load(std::memory_order_relaxed) >= kFarBacklog && has_folders(*c.chunk))
      raise_floor();
    offer_pending();
  }

  static bool has_folders(const Chunk& chunk) {
    return std::any_of(chunk.entries.begin(), chunk.entries.end(),
                       [](const Entry& e) { return e.child != nullptr; });
  }

  // This thread lists folders itself while the backlog is large: the
  // helpers are far ahead. Their lanes fall behind, and what this thread
  // hands over next comes from its folders above theirs.
  void raise_floor() {
    std::lock_guard guard(shared_.lock);
    if (shared_.lanes.empty()) return;
    const size_t lane = 1 + *std::max_element(shared_.lanes.begin(), shared_.lanes.end());
    const size_t floor = std::min(lane, stack_.size() - 1);
    if (floor <= floor_) return;
    floor_ = floor;
    shared_.near_lane = floor;
    shared_.update_hungry();
  }

  // Leaves the top node. Back above the floor, the lanes below are near again.
  void pop() {
    stack_.pop_back();
    lowest_live_ = std::min(lowest_live_, stack_.size());
    if (stack_.empty() || floor_ < stack_.size()) return;
    floor_ = stack_.size() - 1;
    std::lock_guard guard(shared_.lock);
    shared_.near_lane = floor_;
    if (shared_.idle > 0 && !shared_.offered.empty()) shared_.work.notify_all();
    shared_.update_hungry();
  }

  // When a helper is idle: the folders not yet entered in the lowest piece
  // at or above the floor that has any, the largest share and the furthest
  // from this thread's way. In the top piece the first is left, since this
  // thread goes there next.
  void offer_pending() {
    if (lowest_ != kNone && lowest_ >= stack_.size()) lowest_ = kNone;
    for (size_t at = std::max(lowest_, floor_); lowest_ != kNone && at < stack_.size() &&
                                                shared_.hungry.load(std::memory_order_relaxed);) {
      Cursor& c = stack_[at];
      const bool top = at + 1 == stack_.size();
      std::vector<std::shared_ptr<Node>> batch;
      bool first = top;
      if (c.chunk) {
        for (size_t i = std::max(c.at, c.offered); i < c.chunk->entries.size(); ++i) {
          const std::shared_ptr<Node>& n = c.chunk->entries[i].child;
          if (!n || n->state.load(std::memory_order_relaxed) != NodeState::Waiting) continue;
          if (first) {
            first = false;
            continue;
          }
          batch.push_back(n);
        }
      }
      if (!batch.empty()) {
        if (shared_.offer(batch, std::string_view(path_).substr(0, c.length), at))
          c.offered = c.chunk->entries.size();
        return;
      }
      if (top) return;  // the top piece may still hand over what it keeps now
      c.offered = c.chunk ? c.chunk->entries.size() : 0;
      if (at == lowest_) ++lowest_;
      ++at;
    }
  }

  // Gives back the cursor's replayed piece, then takes its next one from a
  // helper, lists the node here when nobody has claimed it, or leaves the
  // node once it is done. While a helper is still on the node, this thread
  // lists a handed-over one rather than sleep.
  void next_piece(Cursor& c) {
    std::unique_lock guard(shared_.lock);
    if (c.chunk) {
      if (c.from_helper) shared_.replayed(c.chunk->entries.size());
      c.chunk.reset();
    }
    Node& node = *c.node;
    if (shared_.wanted != &node) {
      shared_.wanted = &node;
      if (node.held_back != nullptr) node.held_back->notify_one();
    }
    for (;;) {
      if (!node.chunks.empty()) {
        c.chunk = std::move(node.chunks.front());
        node.chunks.pop_front();
        if (node.chunks.empty() && node.held_back != nullptr) node.held_back->notify_one();
        c.from_helper = true;
        guard.unlock();
        new_piece(c);
        return;
      }
      if (node.state.load() == NodeState::Done) {
        guard.unlock();
        pop();
        return;
      }
      if (claim(node)) {
        own(c);
        return;
      }
      if (!ahead_ && shared_.buffered < kBufferedLimit) take_ahead();
      if (ahead_ && (shared_.buffered < kBufferedLimit || ahead_node_.get() == &node)) {
        list_ahead(guard);
        continue;
      }
      // A helper's piece of a small folder comes within microseconds:
      // a short spin spares both threads a sleep and a wake-up.
      const uint32_t seen = node.news.load(std::memory_order_relaxed);
      guard.unlock();
      const auto until = std::chrono::steady_clock::now() + kSpin;
      while (node.news.load(std::memory_order_acquire) == seen &&
             std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 16; ++i)
          pause();
      }
      guard.lock();
      if (node.news.load(std::memory_order_relaxed) != seen) continue;
      shared_.replay_waiting = true;
      shared_.ready.wait(guard);
      shared_.replay_waiting = false;
    }
  }

  // Under the lock: a handed-over node nobody lists yet.
  void take_ahead() {
    while (!shared_.offered.empty()) {
      Offer o = std::move(shared_.offered.front());
      shared_.offered.pop_front();
      if (!claim(*o.node)) continue;
      ahead_lane_ = o.lane;
      ahead_node_ = std::move(o.node);
      ahead_path_ = ahead_node_->path;
      ahead_ = std::make_unique<Lister>(*ahead_node_, context_, ahead_room_, ahead_path_,
                                        ahead_path_.size());
      return;
    }
  }

  // One piece of that node, listed without the lock and left for its turn
  // as a helper would leave it.
  void list_ahead(std::unique_lock<std::mutex>& guard) {
    guard.unlock();
    auto chunk = std::make_unique<Chunk>();
    const bool more = ahead_->next(*chunk);
    guard.lock();
    if (ahead_->no_room()) {
      // Back for its turn, when this thread lists it as its own.
      ahead_node_->state.store(ahead_node_->skipped.load() ? NodeState::Done : NodeState::Waiting);
      shared_.wake_replay(*ahead_node_);
      ahead_.reset();
      ahead_node_.reset();
      return;
    }
    const bool skipped = ahead_node_->skipped.load();
    if (!chunk->entries.empty() && !skipped) {
      shared_.add_backlog(chunk->entries.size());
      // This thread lists no further below a handed-over node.
      shared_.offer_locked(folders_of(*chunk), ahead_node_->path, ahead_lane_, true);
      ahead_node_->chunks.push_back(std::move(chunk));
    }
    if (!more || skipped) {
      ahead_node_->state.store(NodeState::Done);
      ahead_.reset();
      ahead_node_.reset();
    }
  }

  WalkPool::Shared& shared_;
  Context& context_;
  const std::function<WalkStep(const WalkItem&)>& visit_;
  std::vector<Cursor> stack_;
  std::string path_;
  std::unique_ptr<char[]> spare_;     // the block of the last folder listed here
  std::shared_ptr<Node> ahead_node_;  // listed here while the helpers are busy
  size_t ahead_lane_ = 0;
  std::string ahead_path_;
  std::unique_ptr<Lister> ahead_;
  Room ahead_room_;
  size_t lowest_live_ = 0;  // no cursor below lists its node itself with a descriptor open
  size_t lowest_ = kNone;   // no cursor below may still have folders to hand over
  size_t floor_ = 0;        // hand-overs come from cursors at or above it
};

}  // namespace

bool walk_parallel(WalkPool& pool, std::string_view start, const WalkOptions& options,
                   const std::function<WalkStep(const WalkItem&)>& visit) {
  if (pool.threads() <= 1) return walk(start, options, visit);
  const std::string path(start);
  auto error = [&](int err) {
    const WalkItem item{path, file_name(path), -1, 0, err, EntryKind::Other, nullptr};
    return visit(item) != WalkStep::Stop;
  };
  const listing::Start s = listing::read_start(path);
  if (s.error != 0) return error(s.error);
  const WalkItem item{path, s.name, -1, 0, 0, entry_kind(s.st.st_mode), &s.st};
  if (options.filter && !options.filter(item)) return true;
  if (item.kind != EntryKind::Dir || options.max_depth == 0) return visit(item) != WalkStep::Stop;
  const WalkStep step = visit(item);
  if (step != WalkStep::Continue) return step == WalkStep::SkipDir;
  OpenFolders folders;
  folders.start(path);
  auto start_folder = std::make_shared<Folder>(folders, nullptr, std::string());
  {
    // Nothing of this walk is open yet that it could give up.
    Room opening(folders, Room::Role::Walking);
    if (folders.open(*start_folder, -1, opening) < 0) return error(errno);
  }

  Context context{listing::Rules(options, s.st.st_dev), folders};
  auto root = std::make_shared<Node>();
  root->path = path;
  root->name = s.name;
  root->dev = s.st.st_dev;
  root->opened = FolderHold::adopt(std::move(start_folder));
  WalkPool::Shared& shared = *pool.shared_;
  {
    std::lock_guard guard(shared.lock);
    shared.context = &context;
    shared.hungry.store(shared.idle > 0);
    while (shared.helpers.size() + 1 < pool.threads()) {
      try {
        shared.helpers.emplace_back([&shared] { shared.help(); });
      } catch (const std::system_error&) {
        break;  // the walk goes on with the threads there are
      }
    }
  }
  Replay replay(shared, context, visit);
  return replay.run(std::move(root));
}

}  // namespace brumlet
