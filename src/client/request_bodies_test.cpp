#include "client/request_bodies.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::client {
namespace {

TEST(RequestBodies, HashListKeepsOrderAndRepeats) {
  EXPECT_EQ(hashListBody({"bb", "aa", "bb"}), R"({"hashes":["bb","aa","bb"]})");
  EXPECT_EQ(hashListBody({}), R"({"hashes":[]})");
}

TEST(RequestBodies, DeploymentCarriesTheManifestUnderItsKind) {
  const manifest::Manifest manifest = {
      {"/b.txt", {"h2", 5000000000, "text/plain; charset=utf-8"}},
      {"/a<&>.html", {"h1", 0, "text/html; charset=utf-8"}},
      {"/A", {"h3", 7, "application/octet-stream"}},
  };
  EXPECT_EQ(deploymentBody(manifest, "files", "production"),
            "{\"files\":{"
            R"("/A":{"h":"h3","size":7,"type":"application/octet-stream"},)"
            R"("/a\u003c\u0026\u003e.html":{"h":"h1","size":0,)"
            R"("type":"text/html; charset=utf-8"},)"
            R"("/b.txt":{"h":"h2","size":5000000000,)"
            R"("type":"text/plain; charset=utf-8"}},)"
            R"("target":"production"})");
  EXPECT_EQ(deploymentBody(manifest::Manifest{}, "source", "a\"<b"),
            R"({"source":{},"target":"a\"\u003cb"})");
}

} // namespace
} // namespace kmr::client
