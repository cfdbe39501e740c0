// Result upload: Manager.Upload of QV_UPLOAD_BENCH_FILES files (default 2000) of
// QV_UPLOAD_BENCH_MIB MB in all (default 200, in decimal megabytes) to a loopback sink, against
// the `curl` command posting the same batches of 200 files (the same "idempotencyKey" and
// "filesMetadata" fields, the files as `-F files=@path`) to the same sink. curl is told not to
// ask for "100 Continue" before each body, a round trip our client does not make either.
//
// The sink (in this process) reads and discards each body and answers a valid receipt. Prints
// "ratio upload ours/curl = X.XX" (best wall time of each side over QV_UPLOAD_BENCH_REPS runs,
// default 3; lower is better, the target is at most 1.3) and the peak growth of this process's
// resident memory during the uploads, which must stay far below the data size. Measure in a
// Release build; the files are written before timing, so both sides read from the page cache.
// They are removed at exit.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/process.h"
#include "bench_util.h"
#include "fastest_reporter.h"
#include "record/upload/client.h"
#include "record/upload/manager.h"

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
namespace upload = qv::record::upload;
using qv::bench::Size;
using qv::bench::Stopwatch;

std::string g_work;
std::string g_url;
upload::Request g_request;
int g_run = 0;  // each upload gets a state directory of its own
long g_rss_before_kib = 0;
long g_peak_kib = 0;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Starts the resident-set high-water mark afresh (Linux 4.0 and later).
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BMManagerUpload(benchmark::State& state) {
  for (auto _ : state) {
    auto m = upload::Manager::Open(g_work + "/state-" + std::to_string(g_run++),
                                   std::make_shared<upload::HTTPClient>(g_url));
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      return;
    }
    Stopwatch watch;
    upload::UploadOutcome out = m->Upload(qv::Context::Background(), g_request);
    double secs = watch.Seconds();
    if (!out.Ok()) {
      state.SkipWithError(out.Error->Message().c_str());
      return;
    }
    state.SetIterationTime(secs);
  }
  g_peak_kib = StatusKiB("VmHWM");
}

// One curl command line per batch, built once.
std::vector<std::vector<std::string>> CurlCommands() {
  std::vector<std::vector<std::string>> out;
  const size_t total = g_request.Files.size();
  const size_t batches = (total + upload::kBatchSize - 1) / upload::kBatchSize;
  for (size_t b = 0; b < batches; ++b) {
    std::vector<std::string> argv = {"curl", "-sS", "-f", "-o", "/dev/null", "-H", "Expect:"};
    json::OrderedValue meta = json::OrderedValue::array();
    std::vector<std::string> files;
    for (size_t i = b * upload::kBatchSize; i < std::min(total, (b + 1) * upload::kBatchSize);
         ++i) {
      meta.push_back(upload::FileToJSON(g_request.Files[i]));
      files.push_back("files=@" + g_request.Files[i].LocalPath);
    }
    std::string key = g_request.IdempotencyKey;
    if (batches > 1) key += ":batch-" + std::to_string(b + 1) + "-of-" + std::to_string(batches);
    argv.insert(argv.end(), {"--form-string", "idempotencyKey=" + key, "--form-string",
                             "filesMetadata=" + json::Compact(meta)});
    for (auto& f : files) argv.insert(argv.end(), {"-F", f});
    argv.push_back(g_url);
    out.push_back(std::move(argv));
  }
  return out;
}

void BMCurl(benchmark::State& state) {
  const auto commands = CurlCommands();
  for (auto _ : state) {
    Stopwatch watch;
    for (const auto& argv : commands) {
      qv::base::process::Command cmd;
      cmd.Argv = argv;
      auto out = qv::base::process::Output(qv::Context::Background(), std::move(cmd));
      if (!out || out->Status.Code != 0) {
        state.SkipWithError(out ? ("curl failed: " + out->Err).c_str()
                                : out.error().Message().c_str());
        return;
      }
    }
    state.SetIterationTime(watch.Seconds());
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const uint64_t mb = Size("QV_UPLOAD_BENCH_MIB", 200, 1);
  const uint64_t files = Size("QV_UPLOAD_BENCH_FILES", 2000, 20);
  const auto reps = static_cast<int>(Size("QV_UPLOAD_BENCH_REPS", 3, 1));
  auto dir = fs::TempDir::New("upload-bench-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().Message().c_str());
    return 1;
  }
  g_work = dir->Path();

  // The files: equal shares of the total, varied bytes.
  const size_t per_file = static_cast<size_t>(mb * 1000 * 1000 / files);
  g_request.IdempotencyKey = "bench-upload";
  std::string data(per_file, '\0');
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; i < files; ++i) {
    for (char& c : data) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      c = static_cast<char>(x);
    }
    const std::string rel =
        "deliverables/part-" + std::to_string(i / 100) + "/file-" + std::to_string(i) + ".bin";
    const std::string path = g_work + "/out/" + rel;
    if (auto st = fs::MakeDirs(fs::Dir(path)); !st)
      return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
    if (auto st = fs::WriteFile(path, data); !st)
      return std::fprintf(stderr, "%s\n", st.error().Message().c_str()), 1;
    g_request.Files.push_back(
        {rel, path, "sha256:" + std::string(64, '0'), static_cast<int64_t>(per_file), true});
  }

  // The sink: reads and discards each body, answers a receipt without file list.
  httplib::Server sink;
  sink.Post("/upload", [](const httplib::Request&, httplib::Response& res,
                          const httplib::ContentReader& reader) {
    // httplib hands a form body only to a part-wise reader; both callbacks just drop it.
    reader([](const httplib::MultipartFormData&) { return true; },
           [](const char*, size_t) { return true; });
    res.set_content(R"({"remoteRef":"sink"})", "application/json");
  });
  const int port = sink.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::fprintf(stderr, "sink: cannot listen\n"), 1;
  std::thread listener([&] { sink.listen_after_bind(); });
  while (!sink.is_running()) std::this_thread::yield();
  g_url = "http://127.0.0.1:" + std::to_string(port) + "/upload";

  ResetPeak();
  g_rss_before_kib = StatusKiB("VmRSS");
  // One upload per repetition, timed without the manager's opening: the fastest is the best run.
  const auto ours = qv::bench::Register("Manager.Upload", BMManagerUpload);
  const auto curl = qv::bench::Register("curl", BMCurl);
  qv::bench::OncePerRepetition({&ours, &curl}, reps, true);
  qv::bench::FastestTimeReporter reporter;
  const int status = qv::bench::RunSpecified(argc, argv, reporter);
  sink.stop();
  listener.join();

  const auto o = reporter.Fastest(ours);
  const auto c = reporter.Fastest(curl);
  if (o && c && *c > 0) {
    std::printf("upload %llu files, %llu MB in all: ours %.3f s, curl %.3f s\n",
                static_cast<unsigned long long>(files), static_cast<unsigned long long>(mb), *o,
                *c);
    std::printf("ratio upload ours/curl = %.2f\n", *o / *c);
    std::printf("peak memory growth during the uploads: %.1f MiB (data %.1f MiB)\n",
                static_cast<double>(g_peak_kib - g_rss_before_kib) / 1024.0,
                static_cast<double>(mb * 1000 * 1000) / (1 << 20));
  }
  return status;
}
