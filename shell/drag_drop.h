// Folder drops on the view: the paths come from GTK's drag signals (the
// page's own drop event carries none) and reach the page as the event
// "shell:drag-drop" {type, paths}. WebKit keeps its own drag handling; a
// dropped file never becomes a navigation (the view's policy refuses it).
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <vector>

#include "src/host.h"

namespace brumlet {

inline constexpr std::string_view kDragDropEvent = "shell:drag-drop";

// Local paths of a dropped URI list; other schemes and other hosts' files
// are left out, bytes that are not UTF-8 replaced.
std::vector<std::string> dropped_paths(const std::vector<std::string>& uris);

// Follows one drag at a time over the view and emits its events.
class DropTracker {
 public:
  explicit DropTracker(Host& host) : host_(host) {}

  // Main thread: connects to the view's drag signals.
  void attach(WebKitWebView* view);

  // The steps the signals take, also called by the test build directly.
  void motion(const void* drag);
  void data(const void* drag, const std::vector<std::string>& uris);
  void drop(const void* drag);
  void leave(const void* drag);

 private:
  void emit(std::string_view type, bool with_paths);

  Host& host_;
  const void* drag_ = nullptr;      // the drag being followed
  const void* finished_ = nullptr;  // the last one dropped: its late signals are ignored
  bool entered_ = false;
  bool dropped_ = false;
  std::vector<std::string> paths_;
};

}  // namespace brumlet
