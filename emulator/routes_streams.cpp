// The two event streams of a deployment. Each connection gets its own
// position in the log; the provider callback that the HTTP library calls
// again and again waits a short while for news, so a stopping emulator or a
// scripted drop is noticed within one wait.
#include "emulator/http_util.h"
#include "emulator/routes.h"

#include <fmt/format.h>
#include <functional>
#include <memory>

namespace kmr::emulator {
namespace {

// The longest a provider call waits for an event.
constexpr std::chrono::milliseconds kWait{100};
// An idle stream sends a comment line this often, so that a client that has
// gone away is noticed; readers skip comment lines.
constexpr std::chrono::seconds kHeartbeat{15};

struct Stream {
  std::string deploymentId;
  std::optional<std::int64_t> dropAfter; // events, from a scripted fault
  std::int64_t sent = 0;
  std::size_t cursor = 0; // build log position
  std::int64_t next = 1;  // next runtime line
  std::chrono::steady_clock::time_point lastWrite =
      std::chrono::steady_clock::now();
};

bool dropped(const Stream& s) { return s.dropAfter && s.sent >= *s.dropAfter; }

// False when the client has gone away.
bool write(Stream& s, httplib::DataSink& sink, const std::string& text) {
  s.lastWrite = std::chrono::steady_clock::now();
  return sink.write(text.data(), text.size());
}

bool writeEvent(Stream& s, httplib::DataSink& sink, const LogEvent& e) {
  std::string text;
  if (e.id > 0) {
    text = fmt::format("id: {}\n", e.id);
  }
  text += fmt::format("event: {}\ndata: {}\n\n", e.name, e.data);
  ++s.sent;
  return write(s, sink, text);
}

bool heartbeat(Stream& s, httplib::DataSink& sink) {
  if (std::chrono::steady_clock::now() - s.lastWrite < kHeartbeat) {
    return true;
  }
  return write(s, sink, ": keep-alive\n\n");
}

// Answers 200 with an event stream whose body `more` writes, a call at a
// time, from `stream`. Returning false closes the connection without the
// final chunk: the client sees the stream break off, as it does when the
// emulator stops or the stream's scripted drop comes.
void serveEvents(httplib::Response& res, Stopper& stopper,
                 std::shared_ptr<Stream> stream,
                 std::function<bool(Stream&, httplib::DataSink&)> more) {
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_chunked_content_provider(
      "text/event-stream", [&stopper, stream, more = std::move(more)](
                               std::size_t, httplib::DataSink& sink) {
        if (stopper.Stopped() || dropped(*stream)) {
          return false;
        }
        return more(*stream, sink);
      });
}

bool acceptsEventStream(const httplib::Request& req) {
  return req.get_header_value("Accept").find("text/event-stream") !=
         std::string::npos;
}

} // namespace

void Routes::installStreams(httplib::Server& api) {
  on(api, "api", "GET", R"(/v1/deployments/([^/]+)/logs)",
     [this](const httplib::Request& req, httplib::Response& res) {
       if (authorized(req, res)) {
         buildLogs(req, res);
       }
     });
  on(api, "api", "GET", R"(/v1/deployments/([^/]+)/runtime-logs)",
     [this](const httplib::Request& req, httplib::Response& res) {
       if (authorized(req, res)) {
         runtimeLogs(req, res);
       }
     });
}

void Routes::buildLogs(const httplib::Request& req, httplib::Response& res) {
  if (!acceptsEventStream(req)) {
    replyError(res, 406, "logs are sent as text/event-stream only");
    return;
  }
  bool bad = false;
  auto from = countParam(req, "from", res, bad);
  if (bad) {
    return;
  }
  auto stream = std::make_shared<Stream>();
  stream->deploymentId = req.matches[1];
  auto cursor =
      c_.service.BuildLogStart(stream->deploymentId, from.value_or(0));
  if (!cursor) {
    replyFailure(res, cursor.error());
    return;
  }
  stream->cursor = *cursor;
  stream->dropAfter = c_.faults.StreamDrop(req.path);
  serveEvents(res, c_.stopper, stream,
              [this](Stream& s, httplib::DataSink& sink) {
                auto events =
                    c_.service.NextBuildEvents(s.deploymentId, s.cursor, kWait);
                for (const auto& event : events) {
                  if (!writeEvent(s, sink, event)) {
                    return false;
                  }
                  if (event.name == "end") {
                    sink.done();
                    return true;
                  }
                  if (dropped(s)) {
                    return false;
                  }
                }
                return heartbeat(s, sink);
              });
}

void Routes::runtimeLogs(const httplib::Request& req, httplib::Response& res) {
  if (!acceptsEventStream(req)) {
    replyError(res, 406, "logs are sent as text/event-stream only");
    return;
  }
  bool bad = false;
  auto tail = countParam(req, "tail", res, bad);
  auto from = bad ? std::nullopt : countParam(req, "from", res, bad);
  if (bad) {
    return;
  }
  auto stream = std::make_shared<Stream>();
  stream->deploymentId = req.matches[1];
  auto next =
      c_.service.RuntimeStart(stream->deploymentId, tail.value_or(0), from);
  if (!next) {
    replyFailure(res, next.error());
    return;
  }
  stream->next = *next;
  stream->dropAfter = c_.faults.StreamDrop(req.path);
  serveEvents(
      res, c_.stopper, stream, [this](Stream& s, httplib::DataSink& sink) {
        auto lines = c_.service.NextRuntimeLines(s.deploymentId, s.next, kWait);
        for (const auto& line : lines) {
          if (!writeEvent(s, sink, line) || dropped(s)) {
            return false;
          }
        }
        return heartbeat(s, sink);
      });
}

} // namespace kmr::emulator
