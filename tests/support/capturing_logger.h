// A logger that keeps what it was given, for tests that assert on log lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/log.h"

namespace qv::agent {

class CapturingLogger {
 public:
  CapturingLogger() : recorder_(std::make_shared<base::log::Recorder>()) {}

  base::log::Logger Logger() const { return base::log::Logger(recorder_); }
  base::log::Recorder& Records() { return *recorder_; }

  // Each entry formatted as a text line (without its newline).
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& e : recorder_->Entries()) {
      std::string line = base::log::TextHandler::Format(e);
      if (!line.empty() && line.back() == '\n') line.pop_back();
      out.push_back(std::move(line));
    }
    return out;
  }
  std::string Text() const {
    std::string out;
    for (const auto& l : Lines()) out += l + "\n";
    return out;
  }

 private:
  std::shared_ptr<base::log::Recorder> recorder_;
};

}  // namespace qv::agent
