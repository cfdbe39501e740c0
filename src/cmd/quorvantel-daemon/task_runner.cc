/*
 * Runs task bodies, alone or on a group's threads, turning an escaping exception into a logged
 * message.
 */
#include "cmd/quorvantel-daemon/task_runner.h"

#include <exception>

#include "base/log.h"

namespace qv::cmd::daemon {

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
  // The closure owns both values, so the thread outlives this call without dangling references.
  threads_.emplace_back([name = std::move(name), body = std::move(body)] { runTask(name, body); });
}

// Joins before clearing; a second call finds an empty list.
void taskGroup::Wait() {
  for (std::jthread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace qv::cmd::daemon
