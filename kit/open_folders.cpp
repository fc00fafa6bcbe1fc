#include "kit/open_folders.h"

namespace brumlet::folders {

Folder::~Folder() {
  owner.release(*this);
  // A deep chain of folders goes one at a time, not by recursion: a folder
  // whose parent goes with it leaves the parent to this thread's loop.
  thread_local std::vector<std::shared_ptr<Folder>> letting_go;
  thread_local bool looping = false;
  if (parent == nullptr) return;
  letting_go.push_back(std::move(parent));
  if (looping) return;
  looping = true;
  while (!letting_go.empty()) {
    std::shared_ptr<Folder> up = std::move(letting_go.back());
    letting_go.pop_back();
    up.reset();
  }
  looping = false;
}


}  // namespace brumlet::folders
