/*
 * Runs task bodies behind a catch-all and keeps their threads joinable. Go wraps a body in RunTask
 * on a new thread, which sets a shared flag after RunTask returns; a later Go uses that flag to
 * pick out threads it can join quickly.
 */
#include "daemon/intake/task_runner.h"

#include <exception>

#include "base/log.h"

namespace qv::daemon::intake {

std::optional<std::string> RunTask(std::string_view name, const std::function<void()>& body) {
  std::string what;
  try {
    body();
    return std::nullopt;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  base::log::Printf("{}: unexpected failure: {}", name, what);
  // An exception with an empty message still yields a set optional, so callers must test for a
  // value, not for text.
  return what;
}

TaskGroup::~TaskGroup() { Wait(); }

void TaskGroup::Go(std::string name, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  // Declared before the lock, so it is destroyed after the unlock and its joins don't hold up
  // other callers.
  std::vector<Task> ended;  // joined outside the lock
  std::lock_guard lock(mu_);
  std::erase_if(threads_, [&](Task& t) {
    if (!t.Finished->load()) return false;
    ended.push_back(std::move(t));
    return true;
  });
  threads_.reserve(threads_.size() + 1);  // once the thread runs, adding it must not fail
  threads_.push_back(
      Task{finished, std::jthread([name = std::move(name), body = std::move(body), finished] {
             RunTask(name, body);
             finished->store(true);
           })});
}

void TaskGroup::Wait() {
  std::vector<Task> all;
  {
    // Only the swap is locked: a running body can still call Go while the joins below wait for it.
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  all.clear();  // each jthread joins as it goes
}

}  // namespace qv::daemon::intake
