// The one runner of the daemon's task bodies.
//
// An exception that leaves a thread ends the whole process, and with it every running dispatch.
// So every task body of the daemon (the shutdown task, each pass of a loop, each dispatch, each
// connection task, each background task) runs inside RunTask, which catches everything and logs
// "<task>: unexpected failure: <what>". A loop goes on with its next pass; a dispatch is marked
// "failed" by its caller when RunTask reports a failure.
//
// TaskGroup owns the threads that run such bodies: no thread of the daemon is detached. A group
// that lives as long as the process (the dispatches of the WebSocket session) joins the threads
// that have ended at each Go, so finished tasks do not pile up.
//
// Thread-safety: RunTask and every operation of a TaskGroup may run on any thread; a body must not
// call Wait of its own group.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::daemon::intake {

// Runs body. When it throws, logs "<name>: unexpected failure: <what>" and returns <what>;
// nullopt when it returned normally.
std::optional<std::string> RunTask(std::string_view name, const std::function<void()>& body);

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Wait().
  ~TaskGroup();

  // Starts body on a thread of its own, inside RunTask under `name`; first joins the threads
  // whose body has returned. Throws std::system_error when no thread can be started.
  void Go(std::string name, std::function<void()> body);

  // Joins every thread started so far. The bodies must end by themselves (through their context).
  void Wait();

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> Finished;
    std::jthread Thread;
  };
  std::mutex mu_;  // guards threads_
  std::vector<Task> threads_;
};

}  // namespace qv::daemon::intake
