#include "daemon/intake/task_runner.h"

#include <exception>

#include "base/log.h"

namespace qv::daemon::intake {

std::optional<std::string> runTask(std::string_view name, const std::function<void()>& body) {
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
  return what;
}

taskGroup::~taskGroup() { Wait(); }

void taskGroup::Go(std::string name, std::function<void()> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::vector<task> ended;  // joined outside the lock
  std::lock_guard lock(mu_);
  std::erase_if(threads_, [&](task& t) {
    if (!t.finished->load()) return false;
    ended.push_back(std::move(t));
    return true;
  });
  threads_.reserve(threads_.size() + 1);  // once the thread runs, adding it must not fail
  threads_.push_back(
      task{finished, std::jthread([name = std::move(name), body = std::move(body), finished] {
             runTask(name, body);
             finished->store(true);
           })});
}

void taskGroup::Wait() {
  std::vector<task> all;
  {
    std::lock_guard lock(mu_);
    all.swap(threads_);
  }
  all.clear();  // each jthread joins as it goes
}

}  // namespace qv::daemon::intake
