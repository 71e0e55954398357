// How an upload run works. The calling thread asks for the upload URLs, then
// dispatches: for each hash in order it takes a slot of a counting semaphore
// (max(Parallel, 1) slots, so a slot is held before a worker exists), raises
// the completion counter and starts a worker thread for that one file. A
// worker PUTs its file, records a failure through the once-only latch, then
// gives its slot back and lowers the counter, in that order. The latch keeps
// the first failure and cancels the run context, which aborts the transfers
// still in flight; their errors are dropped by the latch. A cancelled caller
// context by itself does not stop the dispatcher: it goes on starting
// workers, and the first of them to notice the cancellation records it, so
// an interrupt is always reported. Only once a failure is recorded does it
// stop starting workers: the outcome is then fixed, and thousands of workers
// that could only fail on the cancelled context would merely delay the end.
// Finally the dispatcher waits for the counter to reach zero, joins the
// threads and returns the recorded failure.
#include "client/upload.h"

#include "platform/http.h"
#include "platform/input_file.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/thread_group.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <semaphore>
#include <utility>

namespace kmr::client {

namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::Status;

namespace {

using UploadURLs = std::map<std::string, std::string>;

// The upload-URL reply: {"urls": {hash: {"url": "..."}}}. A hash may be
// absent; an entry that is null still counts, with an empty URL.
Status decodeUploadURLs(const json::Value& value, UploadURLs& out) {
  json::ObjectReader reply(value, "uploadURLs");
  if (auto ok = reply.check(); !ok) {
    return ok;
  }
  const json::Value* urls = reply.value("urls");
  if (urls == nullptr) {
    return {};
  }
  if (!urls->is_object()) {
    return platform::fail(
        fmt::format("json: cannot unmarshal {} into uploadURLs.urls of type "
                    "map[string]uploadURL",
                    urls->type_name()));
  }
  for (const auto& [hash, entry] : urls->items()) {
    std::string url;
    if (auto ok = json::ObjectReader(entry, "uploadURL").string("url", url);
        !ok) {
      return ok;
    }
    out.insert_or_assign(hash, std::move(url));
  }
  return {};
}

platform::Result<UploadURLs>
requestUploadURLs(const Client& c, const Context& ctx,
                  const std::vector<std::string>& hashes) {
  std::string body;
  json::Writer writer(body);
  writer.beginObject().key("hashes").beginArray();
  for (const auto& hash : hashes) {
    writer.string(hash);
  }
  writer.endArray().endObject();

  UploadURLs urls;
  auto sent = c.do_(
      ctx, "POST", "/v1/files/upload-urls", &body,
      [&](const json::Value& value) { return decodeUploadURLs(value, urls); });
  if (!sent) {
    return std::unexpected(sent.error());
  }
  return urls;
}

// What the dispatcher and the workers of one run share.
class Run {
public:
  Run(Context ctx, std::int64_t parallel)
      : ctx_(std::move(ctx)), slots_(slotCount(parallel)) {}

  const Context& ctx() const { return ctx_; }

  void takeSlot() { slots_.acquire(); }
  void giveSlot() { slots_.release(); }

  void started() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  void finished() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) {
      idle_.notify_all();
    }
  }
  void waitIdle() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return active_ == 0; });
  }

  // Keeps the first failure and cancels the run; later calls do nothing.
  void record(Error error) {
    std::call_once(latch_, [&] {
      firstError_ = std::move(error);
      failed_.store(true, std::memory_order_release);
      ctx_.cancel();
    });
  }
  // Whether a failure has been recorded. Once it is, the run's outcome is
  // fixed and a worker started now could only end on the cancelled context.
  bool failed() const { return failed_.load(std::memory_order_acquire); }
  // Read only after waitIdle(), which orders every worker's write before it.
  Status result() const {
    if (firstError_) {
      return platform::fail(*firstError_);
    }
    return {};
  }

private:
  static std::ptrdiff_t slotCount(std::int64_t parallel) {
    const std::int64_t most = std::counting_semaphore<>::max();
    return static_cast<std::ptrdiff_t>(
        std::clamp<std::int64_t>(parallel, 1, most));
  }

  Context ctx_;
  std::counting_semaphore<> slots_;
  std::mutex mu_;
  std::condition_variable idle_;
  std::int64_t active_ = 0;
  std::once_flag latch_;
  std::optional<Error> firstError_;
  std::atomic<bool> failed_{false};
};

void work(const Client& c, Run& run, const std::string& url,
          const std::string& path) {
  if (auto put = putFile(c, run.ctx(), url, path); !put) {
    run.record(Error::wrapping(
        fmt::format("uploading {}: {}", path, put.error().message()),
        put.error()));
  }
  run.giveSlot();
  run.finished();
}

} // namespace

Status upload(const Client& c, const Context& ctx,
              const std::vector<std::string>& hashes, const PathMap& paths) {
  auto urls = requestUploadURLs(c, ctx, hashes);
  if (!urls) {
    return platform::fail(urls.error());
  }

  Run run(ctx.child(), c.Parallel);
  platform::ThreadGroup workers;
  for (const auto& hash : hashes) {
    if (run.failed()) {
      break;
    }
    auto url = urls->find(hash);
    if (url == urls->end()) {
      run.record(
          Error(fmt::format("server returned no upload URL for {}", hash)));
      break;
    }
    run.takeSlot();
    if (run.failed()) {
      run.giveSlot();
      break;
    }
    run.started();
    auto local = paths.find(hash);
    std::string path = local == paths.end() ? std::string() : local->second;
    auto started =
        workers.start([&c, &run, url = url->second, path = std::move(path)] {
          work(c, run, url, path);
        });
    if (!started) {
      run.record(started.error());
      run.giveSlot();
      run.finished();
      break;
    }
  }
  run.waitIdle();
  workers.joinAll();
  run.ctx().cancel();
  return run.result();
}

Status putFile(const Client& c, const Context& ctx, std::string_view url,
               std::string_view path) {
  const bool relative = url.find("://") == std::string_view::npos;
  const std::string target =
      relative ? c.BaseURL + std::string(url) : std::string(url);
  // A relative URL carries the key, so it must stay on the API's own host:
  // appended text such as "@other:port/x" would make the base URL user
  // information and send the key elsewhere.
  if (relative && platform::http::leavesOrigin(c.BaseURL, target)) {
    return platform::fail(
        fmt::format("upload URL {} leads away from the API host",
                    platform::text::quote(url)));
  }
  auto opened = platform::InputFile::open(path);
  if (!opened) {
    return platform::fail(opened.error());
  }
  auto file = std::make_shared<platform::InputFile>(std::move(*opened));
  auto size = file->size();
  if (!size) {
    return platform::fail(size.error());
  }

  platform::http::Request request;
  request.method = "PUT";
  request.url = target;
  request.headers.set("Content-Type", "application/octet-stream");
  platform::http::StreamBody body;
  body.read = [file](char* buffer, std::size_t want) -> std::int64_t {
    auto n = file->read(buffer, want);
    return n ? static_cast<std::int64_t>(*n) : -1;
  };
  body.length = *size;
  // Sent again from the start after a redirect or on a fresh connection.
  body.rewind = [file] { return file->rewind().has_value(); };
  request.body = std::move(body);

  if (relative) {
    return c.send(ctx, request, {});
  }
  // Upload URLs elsewhere get no key and no User-Agent of ours. The reply body
  // is passed over unread; only the status counts.
  auto reply = c.HTTP->stream(
      ctx, request, [](const platform::http::Response&) { return true; },
      [](std::string_view) { return true; });
  if (!reply) {
    return platform::fail(reply.error());
  }
  if (reply->status >= 300) {
    APIError error;
    error.Status = reply->status;
    error.Message = reply->statusText;
    return platform::fail(error.toError());
  }
  return {};
}

} // namespace kmr::client
