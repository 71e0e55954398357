/*
 * Feeds short JSON texts to the client's decoders and file loaders and compares what they leave in
 * their records, or the error message, with one expected string. Five of the readers parse the
 * text and decode it into a prefilled record; the other two write it to a file below a temporary
 * home and load that file through LoadConfig or ReadLink. The test looks up the reader of each
 * case by name, so the names in the case table and in the map must agree.
 */
#include "client/config.h"
#include "client/login.h"
#include "client/projects.h"
#include "platform/text/json.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

#include <fmt/format.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

// Every reply and file the client reads follows the same reading rules:
// names in another letter case match, the exact name wins over them, of
// two equal matches the later counts, null and absent members leave the
// field as it was, and a value of the wrong type fails. The streamed
// replies (the missing list, the upload URLs) have the same cases in
// deploy_test.cpp and upload_test.cpp.
namespace kmr::client {
namespace {

namespace json = platform::json;

// Each reader fills its record, starting from fields that read "old", and
// shows it as its fields joined by "|", or "error: " and the message.
using Reader = std::function<std::string(const std::string& text)>;

// The record is passed by value, so each call starts from the given fields again. Callers must
// name its type, as in decoded<Deployment>: it cannot be deduced from a braced list, nor from a
// lambda that is still to become a std::function.
template <typename Record, typename Decode>
std::string decoded(const std::string& text, Record record, Decode decode,
                    std::function<std::string(const Record&)> show) {
  auto value = json::parseFirst(text);
  if (!value) {
    return "error: " + value.error().message();
  }
  // The decoder fills the record in place, so after a failure only the message is shown, not the
  // fields that may have been set before it.
  if (auto ok = decode(*value, record); !ok) {
    return "error: " + ok.error().message();
  }
  return show(record);
}

// Gives the file readers the same "error: " form that decoded gives the others.
std::string shown(const platform::Result<std::string>& got) {
  return got ? *got : "error: " + got.error().message();
}

class ReadingRules : public ::testing::Test {
protected:
  // Declared before the two variables, which are set from its path: members are built in this
  // order and destroyed in reverse.
  testing::TempDir home_;
  testing::ScopedEnv homeVariable_{"HOME", home_.path().string()};
  // The home that Windows gives.
  testing::ScopedEnv profileVariable_{"USERPROFILE", home_.path().string()};

  // The lambdas for the two files capture this, so the map must not outlive the fixture.
  std::map<std::string, Reader> readers() {
    std::map<std::string, Reader> out;
    out["deployment"] = [](const std::string& text) {
      return decoded<Deployment>(text, {"old", "old", "old", "old", "old"},
                                 decodeDeployment, [](const Deployment& d) {
                                   return fmt::format("{}|{}|{}|{}|{}", d.ID,
                                                      d.ShortID, d.Target,
                                                      d.Status, d.URL);
                                 });
    };
    out["project"] = [](const std::string& text) {
      return decoded<Project>(
          text, {"old", "old", "old"}, decodeProject, [](const Project& p) {
            return fmt::format("{}|{}|{}", p.ID, p.Slug, p.Name);
          });
    };
    out["device code"] = [](const std::string& text) {
      // Both numbers start at 7, a value none of the cases sends, so a 7 in the result means the
      // field was left alone.
      return decoded<DeviceCodeReply>(
          text, {"old", "old", "old", "old", 7, 7}, decodeDeviceCode,
          [](const DeviceCodeReply& d) {
            return fmt::format("{}|{}|{}|{}|{}|{}", d.DeviceCode, d.UserCode,
                               d.VerificationURIComplete, d.VerificationURI,
                               d.ExpiresIn, d.Interval);
          });
    };
    out["token"] = [](const std::string& text) {
      return decoded<TokenReply>(
          text, {"old", "old"}, decodeTokenReply, [](const TokenReply& t) {
            return fmt::format("{}|{}", t.AccessToken, t.Error);
          });
    };
    out["key"] = [](const std::string& text) {
      return decoded<KeyReply>(text, {"old"}, decodeKeyReply,
                               [](const KeyReply& k) { return k.Key; });
    };
    // The files start from empty records.
    out["credentials"] = [this](const std::string& text) {
      // LoadConfig takes no path, so the text has to lie where it looks below the home set by the
      // fixture.
      home_.write(".config/kelmora/auth.json", text);
      auto config = LoadConfig();
      return shown(config ? platform::Result<std::string>(
                                fmt::format("{}|{}|{}", config->APIURL,
                                            config->AuthURL, config->Key))
                          : platform::fail(config.error()));
    };
    out["link"] = [this](const std::string& text) {
      home_.write("project/.kelmora/project.json", text);
      // ReadLink gets the project directory, not the path of the file just written.
      auto link = ReadLink((home_.path() / "project").string());
      return shown(link ? platform::Result<std::string>(
                              fmt::format("{}|{}", link->ProjectID, link->Slug))
                        : platform::fail(link.error()));
    };
    return out;
  }
};

TEST_F(ReadingRules, EveryReplyAndFile) {
  struct Case {
    const char* reader;
    std::string text;
    std::string want;
  };
  // A null counts as a match and can beat an earlier value: "NAME":"n" and then "name":null shows
  // old, not n, and in the credentials "key":"k1" and then "key":null shows an empty key. The
  // exact "interval":5 stands against the 9 and the 8 that follow it. Errors name the field in its
  // exact spelling, whatever the text used; of the numbers refused here only the fraction 1.5 is
  // repeated in its message.
  const std::vector<Case> cases = {
      // Names in another case; the exact name wins in either order; of two
      // equal matches the later counts; null and absent leave the field.
      {"deployment",
       R"({"ID":"i","Short_Id":"s","target":null,"STATUS":"x","status":"ready",)"
       R"("Url":"u1","URL":"u2"})",
       "i|s|old|ready|u2"},
      {"deployment",
       R"({"status":"ready","Status":"building","id":"a","id":"b"})",
       "b|old|old|ready|old"},
      {"deployment", R"({"url":5})",
       R"(error: json: cannot unmarshal number into field "Deployment.url" of type string)"},
      {"deployment", "[]",
       "error: json: cannot unmarshal array into value of type Deployment"},
      {"deployment", "null", "old|old|old|old|old"},
      {"project", R"({"Slug":"s","NAME":"n","name":null,"Id":"i"})", "i|s|old"},
      {"project", R"({"slug":"a","slug":"b"})", "old|b|old"},
      {"project", R"({"name":{"x":1}})",
       R"(error: json: cannot unmarshal object into field "Project.name" of type string)"},
      {"device code",
       R"({"Device_Code":"d","USER_CODE":"u","verification_uri":"v",)"
       R"("Verification_URI_Complete":"c","Expires_In":600,"interval":null})",
       "d|u|c|v|600|7"},
      {"device code", R"({"interval":5,"Interval":9,"INTERVAL":8})",
       "old|old|old|old|7|5"},
      {"device code", R"({"expires_in":1.5})",
       R"(error: json: cannot unmarshal number 1.5 into field "deviceCode.expires_in" of type int64)"},
      {"device code", R"({"interval":"5"})",
       R"(error: json: cannot unmarshal string into field "deviceCode.interval" of type int64)"},
      {"token", R"({"Access_Token":"t","ERROR":"slow_down"})", "t|slow_down"},
      {"token", R"({"error":"e1","Error":"e2","error":"e3"})", "old|e3"},
      {"token", R"({"access_token":true})",
       R"(error: json: cannot unmarshal bool into field "tokenReply.access_token" of type string)"},
      {"key", R"({"KEY":"k1","Key":"k2"})", "k2"},
      {"key", R"({"key":"k","KEY":"other"})", "k"},
      {"key", R"({"key":null})", "old"},
      {"key", R"({"key":["k"]})",
       R"(error: json: cannot unmarshal array into field "keyReply.key" of type string)"},
      {"credentials",
       R"({"API_URL":"https://a","Auth_Url":"https://b","key":"k","KEY":"x"})",
       "https://a|https://b|k"},
      {"credentials", R"({"key":"k1","key":null})", "||"},
      {"credentials", R"({"key":1})",
       R"(error: json: cannot unmarshal number into field "Config.key" of type string)"},
      {"link", R"({"Project_ID":"p","SLUG":"s","slug":"exact"})", "p|exact"},
      {"link", R"({"project_id":"p1","project_id":"p2"})", "p2|"},
      {"link", R"({"slug":false})",
       R"(error: json: cannot unmarshal bool into field "ProjectLink.slug" of type string)"},
      {"link", R"("p")",
       "error: json: cannot unmarshal string into value of type ProjectLink"},
  };
  auto all = readers();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.reader) + ": " + c.text);
    // at() throws for a reader name that is not in the map, where operator[] would add an empty
    // function. EXPECT lets the remaining cases run after a mismatch.
    EXPECT_EQ(all.at(c.reader)(c.text), c.want);
  }
}

} // namespace
} // namespace kmr::client
