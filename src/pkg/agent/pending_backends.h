// Backends whose drivers are not part of this build yet.
//
// The factory builds every supported provider id. The tools below are records that hold their
// Config (zelto also its warm-process pool) and whose Execute fails plainly, starting nothing,
// so that a dispatch for them fails with a clear reason instead of a fake success.
//
// Thread-safety: immutable after construction.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/agent/backend.h"

namespace qv::pkg::agent {

// A backend recorded by the factory whose driver is not available in this build.
class pendingBackend : public Backend {
 public:
  pendingBackend(std::string name, Config cfg) : name_(std::move(name)), cfg_(std::move(cfg)) {}
  // Always fails with "<name> backend is not available in this build".
  base::Result<Session> Execute(const Context& ctx, const std::string& prompt,
                                const ExecOptions& opts) override;
  const std::string& name() const { return name_; }
  const Config& config() const { return cfg_; }

 private:
  std::string name_;
  Config cfg_;
};

// One warm zelto process kept for reuse (filled in by the zelto driver).
struct zeltoPoolEntry {};

// Warm zelto processes keyed by ProcessReuseKey.
struct zeltoWarmPool {
  static constexpr size_t kDefaultLimit = 10;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<zeltoPoolEntry>> entries;
  size_t limit = kDefaultLimit;
};

class zeltoBackend : public pendingBackend {
 public:
  explicit zeltoBackend(Config cfg)
      : pendingBackend("zelto", std::move(cfg)), pool_(std::make_shared<zeltoWarmPool>()) {}
  const std::shared_ptr<zeltoWarmPool>& pool() const { return pool_; }

 private:
  std::shared_ptr<zeltoWarmPool> pool_;
};

}  // namespace qv::pkg::agent
