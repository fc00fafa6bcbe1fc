// The parallel walk. Each folder is a node, listed by whichever thread gets
// to it first, in pieces of at most kChunkEntries entries; its subfolders
// become nodes of their own. Nodes carry their place in the walk order (the
// listing positions from the start down), and idle threads take the earliest
// waiting one, so listing runs just ahead of the walking thread. That thread
// replays the pieces depth first, which gives exactly the order of the
// single-threaded walk; when it reaches a node nobody has taken yet it lists
// that node itself, and while it waits for a helper it lists a later one.
// Pieces listed but not yet replayed are capped: past kBufferedLimit entries
// a helper pauses unless its node is the one being waited for, so memory
// stays flat whatever runs ahead.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "kit/fd.h"
#include "kit/listing.h"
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
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

namespace {

constexpr size_t kChunkEntries = 512;
constexpr size_t kBufferedLimit = 8192;

using listing::Child;

struct Node;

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
  std::string path;
  std::string name;
  size_t depth = 0;
  std::vector<uint32_t> key;  // listing positions from the start: the walk order
  // A folder descriptor shared by the nodes still to be opened below it.
  std::shared_ptr<const UniqueFd> parent;
  UniqueFd opened;  // the start, opened by the walking thread
  // The caller skipped the folder: nothing more of it is listed.
  std::atomic<bool> skipped{false};
  // Under the walk's lock from here.
  NodeState state = NodeState::Waiting;
  std::deque<std::unique_ptr<Chunk>> chunks;
};

struct Later {
  bool operator()(const std::shared_ptr<Node>& a, const std::shared_ptr<Node>& b) const {
    return b->key < a->key;
  }
};

struct Context {
  listing::Rules rules;
  std::atomic<bool> stop{false};
};

// Into a buffer kept by the caller, so that no item costs an allocation.
void child_path(std::string& path, std::string_view folder, std::string_view name) {
  path.assign(folder);
  if (path.empty() || path.back() != '/') path.push_back('/');
  path.append(name);
}

// Lists one node piece by piece, by the rules of the single walk.
class Lister {
 public:
  Lister(Node& node, Context& context) : node_(node), context_(context) {}

  // Fills `chunk`; false once the folder is at its end.
  bool next(Chunk& chunk) {
    if (!opened_ && !open(chunk)) return false;
    while (chunk.entries.size() < kChunkEntries) {
      if (context_.stop.load(std::memory_order_relaxed) ||
          node_.skipped.load(std::memory_order_relaxed)) {
        return false;
      }
      const struct dirent64* entry = listing_.next();
      if (entry == nullptr) {
        if (errno != 0) chunk.entries.push_back(Entry{{}, errno, EntryKind::Other, -1, nullptr});
        return false;
      }
      add(chunk, entry->d_name, entry->d_type);
    }
    return true;
  }

 private:
  bool open(Chunk& chunk) {
    opened_ = true;
    UniqueFd fd = std::move(node_.opened);
    if (!fd.valid()) {
      fd = listing::open_folder_at(node_.parent->get(), node_.name.c_str());
      node_.parent.reset();
      if (!fd.valid()) {
        chunk.entries.push_back(Entry{{}, errno, EntryKind::Other, -1, nullptr});
        return false;
      }
    }
    dir_ = std::make_shared<const UniqueFd>(std::move(fd));
    if (!context_.rules.may_list(dir_->get())) return false;
    listing_ = listing::DirListing(dir_->get());
    return true;
  }

  void add(Chunk& chunk, const char* name, unsigned char d_type) {
    const listing::Rules& rules = context_.rules;
    const WalkOptions& options = rules.options();
    const size_t depth = node_.depth + 1;
    struct stat st {};
    const Child c = rules.inspect(dir_->get(), name, d_type, st);
    if (c.fate == Child::Fate::Error) {
      chunk.entries.push_back(Entry{name, c.error, EntryKind::Other, -1, nullptr});
      return;
    }
    if (c.fate == Child::Fate::Hidden) return;
    const bool enter = rules.enters(c.kind, depth);
    if (options.filter || enter) child_path(path_, node_.path, name);
    if (options.filter) {
      const std::string_view path(path_);
      const WalkItem item{path,
                          path.substr(path.size() - std::strlen(name)),
                          dir_->get(),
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
      child->path = path_;
      child->name = name;
      child->depth = depth;
      child->key.reserve(node_.key.size() + 1);
      child->key = node_.key;
      child->key.push_back(position_);
      child->parent = dir_;
      e.child = std::move(child);
    }
    ++position_;
    chunk.entries.push_back(std::move(e));
  }

  Node& node_;
  Context& context_;
  bool opened_ = false;
  std::shared_ptr<const UniqueFd> dir_;
  listing::DirListing listing_;
  uint32_t position_ = 0;
  std::string path_;
};

}  // namespace

// What the walking thread and the helpers share, under `lock`.
struct WalkPool::Shared {
  std::mutex lock;
  std::condition_variable work;   // helpers: a node to take, room again, the end
  std::condition_variable ready;  // the walking thread: a piece or the end of a node
  std::vector<std::thread> helpers;
  bool closing = false;
  // The walk in progress, if any.
  Context* context = nullptr;
  std::priority_queue<std::shared_ptr<Node>, std::vector<std::shared_ptr<Node>>, Later> waiting;
  size_t buffered = 0;     // entries listed by helpers, not yet replayed
  size_t listing = 0;      // helpers inside a node
  size_t held_back = 0;    // helpers paused by the cap
  Node* wanted = nullptr;  // the node the walking thread replays

  void offer_children(const Chunk& chunk) {
    bool any = false;
    for (const Entry& e : chunk.entries) {
      if (e.child) {
        waiting.push(e.child);
        any = true;
      }
    }
    if (any) work.notify_all();
  }

  // Under the lock: the caller skipped `node`. What was listed of it and
  // below it goes, nodes not yet taken are never listed, and those being
  // listed end at their next entry.
  void drop(std::shared_ptr<Node> node) {
    const bool was_full = buffered >= kBufferedLimit;
    std::vector<std::shared_ptr<Node>> pending{std::move(node)};
    while (!pending.empty()) {
      std::shared_ptr<Node> n = std::move(pending.back());
      pending.pop_back();
      n->skipped.store(true);
      if (n->state == NodeState::Waiting) n->state = NodeState::Done;
      for (const auto& chunk : n->chunks) {
        buffered -= chunk->entries.size();
        for (const Entry& e : chunk->entries) {
          if (e.child) pending.push_back(e.child);
        }
      }
      n->chunks.clear();
    }
    if (held_back > 0 || (was_full && buffered < kBufferedLimit)) work.notify_all();
  }

  void help() {
    std::unique_lock guard(lock);
    for (;;) {
      work.wait(guard, [&] {
        return closing || (context != nullptr && !context->stop.load() && !waiting.empty() &&
                           buffered < kBufferedLimit);
      });
      if (closing) return;
      std::shared_ptr<Node> node = waiting.top();
      waiting.pop();
      if (node->state != NodeState::Waiting) continue;
      node->state = NodeState::Listing;
      ++listing;
      Context& ctx = *context;
      guard.unlock();
      Lister lister(*node, ctx);
      for (bool more = true; more;) {
        auto chunk = std::make_unique<Chunk>();
        more = lister.next(*chunk);
        guard.lock();
        while (!ctx.stop.load() && !node->skipped.load() && buffered >= kBufferedLimit &&
               node.get() != wanted) {
          ++held_back;
          work.wait(guard);
          --held_back;
        }
        if (ctx.stop.load() || node->skipped.load()) break;
        if (!chunk->entries.empty()) {
          buffered += chunk->entries.size();
          offer_children(*chunk);
          node->chunks.push_back(std::move(chunk));
          if (node.get() == wanted) ready.notify_one();
        }
        if (more) guard.unlock();
      }
      node->state = NodeState::Done;
      --listing;
      ready.notify_one();
    }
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

// The walking thread's place in one node.
struct Cursor {
  std::shared_ptr<Node> node;
  std::unique_ptr<Chunk> chunk;
  size_t at = 0;
  bool from_helper = false;
  std::unique_ptr<Lister> own;  // when this thread lists the node itself
  bool own_done = false;
};

class Replay {
 public:
  Replay(WalkPool::Shared& shared, Context& context,
         const std::function<WalkStep(const WalkItem&)>& visit)
      : shared_(shared), context_(context), visit_(visit) {}

  // Ends the walk for the helpers: none is inside one of its nodes after.
  ~Replay() {
    std::unique_lock guard(shared_.lock);
    context_.stop.store(true);
    shared_.work.notify_all();
    shared_.ready.wait(guard, [&] { return shared_.listing == 0; });
    shared_.context = nullptr;
    shared_.wanted = nullptr;
    shared_.buffered = 0;
    shared_.waiting = {};
  }

  bool run(std::shared_ptr<Node> start) {
    start->state = NodeState::Listing;
    stack_.push_back(Cursor{std::move(start), nullptr, 0, false, nullptr, false});
    stack_.back().own = std::make_unique<Lister>(*stack_.back().node, context_);
    while (!stack_.empty()) {
      Cursor& c = stack_.back();
      if (c.chunk && c.at < c.chunk->entries.size()) {
        if (!yield(c)) return false;
        continue;
      }
      if (c.chunk) release(c);
      if (c.own) {
        if (c.own_done) {
          stack_.pop_back();
          continue;
        }
        auto chunk = std::make_unique<Chunk>();
        c.own_done = !c.own->next(*chunk);
        {
          std::lock_guard guard(shared_.lock);
          shared_.offer_children(*chunk);
        }
        c.chunk = std::move(chunk);
        c.at = 0;
        continue;
      }
      next_piece(c);
    }
    return true;
  }

 private:
  bool yield(Cursor& c) {
    Entry& e = c.chunk->entries[c.at++];
    const Node& node = *c.node;
    const struct stat* st = e.st_index >= 0 ? &c.chunk->stats[e.st_index] : nullptr;
    WalkStep step;
    if (e.name.empty()) {
      const WalkItem item{node.path, file_name(node.path), -1,     node.depth,
                          e.error,   EntryKind::Other,     nullptr};
      step = visit_(item);
    } else {
      child_path(path_, node.path, e.name);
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
      stack_.push_back(Cursor{std::move(e.child), nullptr, 0, false, nullptr, false});
    }
    return true;
  }

  void release(Cursor& c) {
    if (c.from_helper) {
      std::lock_guard guard(shared_.lock);
      const bool was_full = shared_.buffered >= kBufferedLimit;
      shared_.buffered -= c.chunk->entries.size();
      if (was_full && shared_.buffered < kBufferedLimit) shared_.work.notify_all();
    }
    c.chunk.reset();
  }

  // Takes the cursor's next piece from a helper, lists the node here when
  // nobody has taken it, or leaves the node once it is done. While a helper
  // is still on the node, this thread lists a later one rather than sleep:
  // with one helper, both would otherwise take turns on the same node.
  void next_piece(Cursor& c) {
    std::unique_lock guard(shared_.lock);
    Node& node = *c.node;
    if (shared_.wanted != &node) {
      shared_.wanted = &node;
      if (shared_.held_back > 0) shared_.work.notify_all();
    }
    for (;;) {
      if (!node.chunks.empty()) {
        c.chunk = std::move(node.chunks.front());
        node.chunks.pop_front();
        c.at = 0;
        c.from_helper = true;
        return;
      }
      if (node.state == NodeState::Done) {
        guard.unlock();
        stack_.pop_back();
        return;
      }
      if (node.state == NodeState::Waiting) {
        node.state = NodeState::Listing;
        c.own = std::make_unique<Lister>(node, context_);
        c.from_helper = false;
        return;
      }
      if (!ahead_ && shared_.buffered < kBufferedLimit) take_ahead();
      if (ahead_ && (shared_.buffered < kBufferedLimit || ahead_node_.get() == &node)) {
        list_ahead(guard);
        continue;
      }
      shared_.ready.wait(guard);
    }
  }

  // Under the lock: the earliest node nobody lists yet.
  void take_ahead() {
    while (!shared_.waiting.empty()) {
      std::shared_ptr<Node> n = shared_.waiting.top();
      shared_.waiting.pop();
      if (n->state != NodeState::Waiting) continue;
      n->state = NodeState::Listing;
      ahead_node_ = std::move(n);
      ahead_ = std::make_unique<Lister>(*ahead_node_, context_);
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
    const bool skipped = ahead_node_->skipped.load();
    if (!chunk->entries.empty() && !skipped) {
      shared_.buffered += chunk->entries.size();
      shared_.offer_children(*chunk);
      ahead_node_->chunks.push_back(std::move(chunk));
    }
    if (!more || skipped) {
      ahead_node_->state = NodeState::Done;
      ahead_.reset();
      ahead_node_.reset();
    }
  }

  WalkPool::Shared& shared_;
  Context& context_;
  const std::function<WalkStep(const WalkItem&)>& visit_;
  std::vector<Cursor> stack_;
  std::string path_;
  std::shared_ptr<Node> ahead_node_;  // listed here while the helpers are busy
  std::unique_ptr<Lister> ahead_;
};

}  // namespace

bool walk_parallel(WalkPool& pool, std::string_view start, const WalkOptions& options,
                   const std::function<WalkStep(const WalkItem&)>& visit) {
  if (pool.threads() <= 1 || options.contents_first) return walk(start, options, visit);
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
  UniqueFd fd = listing::open_start(path);
  if (!fd.valid()) return error(errno);

  Context context{listing::Rules(options, s.st.st_dev)};
  auto root = std::make_shared<Node>();
  root->path = path;
  root->name = s.name;
  root->opened = std::move(fd);
  WalkPool::Shared& shared = *pool.shared_;
  {
    std::lock_guard guard(shared.lock);
    shared.context = &context;
    while (shared.helpers.size() + 1 < pool.threads())
      shared.helpers.emplace_back([&shared] { shared.help(); });
  }
  Replay replay(shared, context, visit);
  return replay.run(std::move(root));
}

}  // namespace brumlet
