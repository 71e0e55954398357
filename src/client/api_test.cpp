/*
 * Drives Client through do_ and send against an in-process HTTP server, then checks both sides:
 * the request the server recorded and the result the caller gets. Most tests set one fixed answer
 * with answerAll, start the server, build a client on its URL and decode into a Thing. Between
 * them they cover the URL and headers sent, how replies below 300 are decoded, how replies from
 * 300 up become an APIError, and the failures that come from below the API layer: refused
 * connections, cancellation, oversized replies and invalid header values.
 */
#include "client/api.h"
#include "client/version.h"
#include "platform/text/text.h"
#include "testing/fake_server.h"

#include <gtest/gtest.h>
#include <optional>

namespace kmr::client {

namespace {

using testing::FakeServer;

// The decode destination of these tests. Where a test fills `id` with "before", finding it
// unchanged shows that the reply was not decoded into it.
struct Thing {
  std::string id;
  std::string name;
};

// The decoder holds a reference, so `thing` must outlive the call it is passed to. Reading stops
// at the first member that fails: a bad "id" leaves "name" unread.
ReplyDecoder into(Thing& thing) {
  return [&thing](const platform::json::Value& value) -> platform::Status {
    platform::json::ObjectReader reader(value, "client.Thing");
    if (auto ok = reader.string("id", thing.id); !ok) {
      return ok;
    }
    return reader.string("name", thing.name);
  };
}

// A server whose every route answers with `status` and `body`.
void answerAll(FakeServer& server, int status, std::string body,
               std::string contentType = "application/json") {
  // Captures by copy, because the handler runs on later requests, when the parameters of answerAll
  // are gone. An empty body sets no content at all, and so no content type.
  auto handler = [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (!body.empty()) {
      res.set_content(body, contentType);
    }
  };
  server.raw().Get(".*", handler);
  server.raw().Post(".*", handler);
  server.raw().Put(".*", handler);
}

TEST(APIClient, NewClientStripsEveryTrailingSlash) {
  FakeServer server;
  answerAll(server, 204, "");
  server.start();
  // The path given to do_ begins with "/", so any slash left on the base would show up doubled in
  // the recorded target. The empty suffix checks that a base without one is left as it is.
  for (std::string suffix : {"", "/", "///"}) {
    SCOPED_TRACE(suffix);
    Client client = NewClient(server.url() + "/api" + suffix, "key-1");
    EXPECT_EQ(client.BaseURL, server.url() + "/api");
    EXPECT_EQ(client.Key, "key-1");
    EXPECT_EQ(client.Parallel, 16);
    ASSERT_NE(client.HTTP, nullptr);
    ASSERT_TRUE(client.do_(platform::Context(), "GET",
                           "/v1/projects/p1/deployments", nullptr, {}));
    EXPECT_EQ(server.requests().back().target,
              "/api/v1/projects/p1/deployments");
  }
}

TEST(APIClient, SendsTheCommonHeadersAndTheJSONBody) {
  FakeServer server;
  answerAll(server, 200, R"({"id":"d1"})");
  server.start();
  Client client = NewClient(server.url(), "secret-key");
  // do_ takes the body by pointer. The GET below passes nullptr, which leaves the request's body
  // unset, and addHeaders adds a content type only when there is a body.
  const std::string body = R"({"hashes":["aa","bb"]})";

  Thing thing;
  ASSERT_TRUE(client.do_(platform::Context(), "POST", "/v1/files/missing",
                         &body, into(thing)));
  // do_ appends the path as given, so the caller escapes it. "%2F" must arrive unchanged: decoded
  // it would split the project id into two path segments, and escaped again it would become
  // "%252F".
  ASSERT_TRUE(client.do_(platform::Context(), "GET",
                         "/v1/projects/p%2F1/deployments", nullptr,
                         into(thing)));

  auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/files/missing");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got[1].method, "GET");
  EXPECT_EQ(got[1].target, "/v1/projects/p%2F1/deployments");
  EXPECT_FALSE(got[1].hasHeader("Content-Type"));
  EXPECT_TRUE(got[1].body.empty());
  // Client sets neither "Accept" nor "Expect", so one that arrived would have been added by the
  // HTTP layer beneath it.
  for (const auto& request : got) {
    EXPECT_EQ(request.header("Authorization"), "Bearer secret-key");
    EXPECT_EQ(request.header("User-Agent"), UserAgent());
    EXPECT_TRUE(request.header("User-Agent").starts_with("kmr/"));
    EXPECT_FALSE(request.hasHeader("Accept"));
    EXPECT_FALSE(request.hasHeader("Expect"));
  }
}

TEST(APIClient, SendReplacesCredentialsButKeepsTheCallersContentType) {
  FakeServer server;
  // The reply is deliberately not JSON: send gets an empty decoder below, so it must succeed
  // without parsing the body.
  answerAll(server, 200, "ignored, not JSON");
  server.start();
  Client client = NewClient(server.url(), "real");
  struct Case {
    std::string name;
    std::optional<std::string> contentType;
    std::string expected;
  };
  // An empty content type counts as none, so addHeaders replaces it just as it fills in a missing
  // one; any other value is the caller's to choose.
  std::vector<Case> cases = {
      {"caller's type", "application/octet-stream", "application/octet-stream"},
      {"empty type", "", "application/json"},
      {"no type", std::nullopt, "application/json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::Request request;
    request.method = "PUT";
    request.url = server.url() + "/v1/blobs/abc";
    // The lower-case name checks that header names are matched without regard to case. If they
    // were not, setting "Authorization" would add a second header beside the stale one, and the
    // count below would be 2.
    request.headers.set("authorization", "Bearer stale");
    request.headers.set("User-Agent", "other");
    if (c.contentType) {
      request.headers.set("Content-Type", *c.contentType);
    }
    request.body = std::string("bytes");
    ASSERT_TRUE(client.send(platform::Context(), request, {}));
    auto got = server.requests().back();
    EXPECT_EQ(got.header("Authorization"), "Bearer real");
    EXPECT_EQ(got.headers.count("Authorization"), 1u);
    EXPECT_EQ(got.header("User-Agent"), UserAgent());
    EXPECT_EQ(got.header("Content-Type"), c.expected);
    EXPECT_EQ(got.body, "bytes");
  }
}

TEST(APIClient, SuccessfulReplies) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool withDestination;
    bool fails;     // with the decoder's own error
    std::string id; // the destination's id afterwards
  };
  // The same empty body succeeds with 204, where send returns before parsing, and fails with 200,
  // where a decoder expects a value. Without a decoder a 200 is not parsed either, so any text
  // passes.
  std::vector<Case> cases = {
      {"first value, extra members and trailing data", 200,
       R"({"id":"p1","extra":{"x":[1,2]},"name":"site"} {"id":"p2"} junk)",
       true, false, "p1"},
      {"null member keeps the field", 200, R"({"id":null})", true, false,
       "before"},
      {"204 leaves the destination", 204, "", true, false, "before"},
      {"empty body", 200, "", true, true, "before"},
      {"truncated body", 200, R"({"id":"p)", true, true, "before"},
      {"wrong type", 201, R"({"id":5})", true, true, "before"},
      {"no destination, body unread", 200, "not JSON at all", false, false,
       "before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler keeps copies of one status and body and answers every path, so each case gets a
    // server of its own.
    FakeServer server;
    answerAll(server, c.status, c.body);
    server.start();
    Client client = NewClient(server.url(), "k");
    Thing thing{"before", ""};

    // The nullptr branch turns into an empty ReplyDecoder, which is how send recognises that there
    // is no destination.
    auto result =
        client.do_(platform::Context(), "POST", "/v1/projects", nullptr,
                   c.withDestination ? into(thing) : nullptr);

    if (!c.fails) {
      EXPECT_TRUE(result) << result.error().message();
    } else {
      ASSERT_FALSE(result);
      // The status is below 300 in every failing case, so the error is the parser's or the
      // decoder's own and carries no APIError.
      EXPECT_EQ(result.error().find<APIError>(), nullptr);
      Thing scratch;
      // Repeats by hand what send does, so the test pins no parser wording. The empty and
      // truncated bodies fail in parseFirst; {"id":5} parses and fails in the decoder. `scratch`
      // keeps `thing` untouched for the check that follows.
      auto value = platform::json::parseFirst(c.body);
      auto expected = value ? into(scratch)(*value)
                            : platform::Status(std::unexpected(value.error()));
      ASSERT_FALSE(expected);
      EXPECT_EQ(result.error().message(), expected.error().message());
    }
    EXPECT_EQ(thing.id, c.id);
  }
}

TEST(APIClient, ErrorRepliesBecomeAPIErrors) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string message;
    std::vector<std::string> missing;
  };
  // Each member is read on its own and its failure ignored, so a "missing" of the wrong type does
  // not cost the message. The status text already contains the number, which is why the full error
  // reads "api error 500: 500 Internal Server Error". A 302 takes the same way as any status from
  // 300 up.
  std::vector<Case> cases = {
      {"error member",
       404,
       R"({"error":"project not found"})",
       "project not found",
       {}},
      {"not JSON", 500, "<html>boom</html>", "500 Internal Server Error", {}},
      {"empty body", 503, "", "503 Service Unavailable", {}},
      {"no error member", 403, R"({"message":"nope"})", "403 Forbidden", {}},
      {"empty error member", 400, R"({"error":""})", "400 Bad Request", {}},
      {"missing hashes in order",
       422,
       R"({"error":"storage lacks contents","missing":["cc","aa","bb"]})",
       "storage lacks contents",
       {"cc", "aa", "bb"}},
      {"bad missing keeps the message",
       422,
       R"({"error":"partial","missing":7})",
       "partial",
       {}},
      {"member names ignore case",
       409,
       R"({"Error":"taken","MISSING":["x"]})",
       "taken",
       {"x"}},
      {"only the first value",
       418,
       R"({"error":"first"}{"error":"second"})",
       "first",
       {}},
      {"redirect not followed", 302, "", "302 Found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    answerAll(server, c.status, c.body);
    server.start();
    Client client = NewClient(server.url(), "k");
    Thing thing{"before", ""};

    auto result =
        client.do_(platform::Context(), "GET", "/v1/x", nullptr, into(thing));

    ASSERT_FALSE(result);
    const APIError* error = result.error().find<APIError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->Status, c.status);
    EXPECT_EQ(error->Message, c.message);
    EXPECT_EQ(error->Missing, c.missing);
    EXPECT_EQ(result.error().message(),
              "api error " + std::to_string(c.status) + ": " + c.message);
    // send judges the status before it decodes, so an error reply never reaches the destination.
    EXPECT_EQ(thing.id, "before");
    // Still recognisable once a caller wraps it.
    EXPECT_NE(result.error().wrap("creating deployment").find<APIError>(),
              nullptr);
  }
}

TEST(APIClient, TransportErrorsPassUnchanged) {
  int closedPort = 0;
  {
    // This server runs only to obtain a port number, read while it is still alive. It is gone at
    // the end of the block, so a connection to that port is expected to be refused.
    FakeServer gone;
    gone.start();
    closedPort = gone.port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(closedPort);
  auto refused = NewClient(base, "k").do_(platform::Context(), "POST",
                                          "/v1/projects", nullptr, {});
  ASSERT_FALSE(refused);
  // Only the start is compared, the method and URL; what follows is the connection failure's own
  // text.
  EXPECT_TRUE(refused.error().message().starts_with("Post \"" + base +
                                                    "/v1/projects\": "))
      << refused.error().message();
  EXPECT_EQ(refused.error().find<APIError>(), nullptr);

  // The trailing slash is removed here too, so the joined URL in the message has a single one
  // before "v1".
  auto noScheme = NewClient("api.example.com/", "k")
                      .do_(platform::Context(), "GET", "/v1/x", nullptr, {});
  ASSERT_FALSE(noScheme);
  EXPECT_EQ(noScheme.error().message(),
            "Get \"api.example.com/v1/x\": unsupported protocol scheme \"\"");

  // Cancelled before the call, with the closed port as target: the message must give the reason
  // for the cancellation, not a refused connection.
  platform::Context cancelled;
  cancelled.cancel(platform::Error("interrupt signal received"));
  auto interrupted =
      NewClient(base, "k").do_(cancelled, "GET", "/v1/x", nullptr, {});
  ASSERT_FALSE(interrupted);
  EXPECT_EQ(interrupted.error().message(),
            "Get \"" + base + "/v1/x\": interrupt signal received");
}

TEST(APIClient, EndlessRepliesStopAtTheLimit) {
  struct Case {
    std::string name;
    int status;
    std::string message; // the whole error message; "" for the URL form
    int apiStatus;       // 0 when no APIError is expected
  };
  // An oversized success keeps the transfer's error. From 300 up, judgeReply builds the APIError
  // from the head and an empty body, so the message falls back to the status text and Missing
  // stays empty, although the first bytes sent hold a valid "error" and "missing".
  std::vector<Case> cases = {
      {"success", 200, "", 0},
      {"error reply", 500, "api error 500: 500 Internal Server Error", 500},
      {"missing contents", 422, "api error 422: 422 Unprocessable Entity", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    // A valid first value, then padding without end.
    server.raw().Post(".*", [status = c.status](const httplib::Request&,
                                                httplib::Response& res) {
      res.status = status;
      res.set_chunked_content_provider("application/json", [](std::size_t
                                                                  offset,
                                                              httplib::DataSink&
                                                                  sink) {
        // 512 pieces of 65536 bytes are exactly 32 MiB, so together with the first value the reply
        // passes the limit at the 512th piece. Since the provider never reports an end, the
        // transfer stops only if the client gives up.
        static const std::string padding(65536, ' ');
        // Offset 0 is the first call, so the JSON value goes out once and only spaces follow it.
        if (offset == 0) {
          const std::string first =
              R"({"id":"p1","error":"storage lacks contents","missing":["aa"]})";
          return sink.write(first.data(), first.size());
        }
        return sink.write(padding.data(), padding.size());
      });
    });
    server.start();
    Thing thing{"before", ""};

    auto result = NewClient(server.url(), "k")
                      .do_(platform::Context(), "POST", "/v1/projects", nullptr,
                           into(thing));

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              c.message.empty() ? "Post \"" + server.url() +
                                      "/v1/projects\": reply body larger "
                                      "than 32 MiB"
                                : c.message);
    const APIError* api = result.error().find<APIError>();
    EXPECT_EQ(api == nullptr ? 0 : api->Status, c.apiStatus);
    if (api != nullptr) {
      EXPECT_TRUE(api->Missing.empty());
    }
    EXPECT_EQ(thing.id, "before");
  }
}

TEST(APIClient, KeyWithControlCharactersIsNeverSent) {
  FakeServer server;
  answerAll(server, 204, "");
  server.start();
  using namespace std::string_literals;
  // The `s` suffix matters for "k\0ey": as a plain literal it would end at the zero byte and
  // become the valid key "k".
  for (std::string key : {"k\r\nX-Injected: 1"s, "k\0ey"s, "k\nHost: evil"s}) {
    SCOPED_TRACE(platform::text::quote(key));
    auto result =
        NewClient(server.url(), key)
            .do_(platform::Context(), "POST", "/v1/projects", nullptr, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Post \"" + server.url() +
                  "/v1/projects\": invalid header field value for "
                  "\"Authorization\"");
  }
  // Checked once after all three keys: the requests must fail before anything reaches the server,
  // not merely be rejected by it.
  EXPECT_TRUE(server.requests().empty());
}

TEST(APIErrorRecord, MessageFormat) {
  APIError error;
  error.Status = 500;
  error.Message = "500 Internal Server Error";
  EXPECT_EQ(error.Error(), "api error 500: 500 Internal Server Error");
  platform::Error value = asError(error);
  EXPECT_EQ(value.message(), error.Error());
  // asError stores its own copy of the record, so the error value does not depend on `error`
  // staying alive.
  ASSERT_NE(value.find<APIError>(), nullptr);
  EXPECT_EQ(value.find<APIError>()->Status, 500);
}

} // namespace
} // namespace kmr::client
