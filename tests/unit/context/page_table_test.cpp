/*
 * Checks how a request path becomes a key of an embedded page table, and how the page comes back
 * as decompressed bytes with a MIME type. Most tests read a small fixture table with known
 * contents, and the last reads the program's own table. serve_page resolves loose paths and falls
 * back to the index page, while EmbeddedPages::get needs the exact key.
 */
#include "context/page_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace norvel::context {
// Declared outside the unnamed namespace so that it names the table defined in another translation
// unit; inside, it would be a separate internal name.
extern PageTableData const fixture_pages_table;

namespace {

TEST(PageServing, FollowsTheLocalPageProtocolRules) {
  EmbeddedPages pages(fixture_pages_table);
  struct Case {
    char const* request;
    char const* key;
  };
  // A path may gain .html or /index.html, lose a trailing slash, and have its escapes decoded.
  // Whatever still finds no page, including the broken escape %zz and a path climbing with .., is
  // answered with /index.html.
  for (auto const& c : std::vector<Case>{
           {"/updater.html?mode=update", "/updater.html"},
           {"/", "/index.html"},
           {"", "/index.html"},
           {"/mcp", "/mcp.html"},
           {"/mcp.html/", "/mcp.html"},
           {"/guide", "/guide/index.html"},
           {"/guide/", "/guide/index.html"},
           {"/assets/a%20b.js", "/assets/a b.js"},
           {"/assets/%zz.js", "/index.html"},
           {"/no/such/page", "/index.html"},
           {"/../etc/passwd", "/index.html"},
           {"mcp.html", "/mcp.html"},
       }) {
    auto page = serve_page(pages, c.request);
    ASSERT_TRUE(page) << c.request;
    EXPECT_EQ(page->key, c.key) << c.request;
  }
}

TEST(PageServing, AnswersDecompressedBytesWithTheirContentType) {
  EmbeddedPages pages(fixture_pages_table);
  auto index = serve_page(pages, "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->body, "<!doctype html><title>main</title>");
  EXPECT_EQ(index->mime, "text/html");

  struct Case {
    char const* key;
    char const* mime;
  };
  for (auto const& c : std::vector<Case>{{"/assets/a b.js", "text/javascript"},
                                         {"/assets/s.css", "text/css"},
                                         {"/logo.svg", "image/svg+xml"},
                                         {"/float.png", "image/png"},
                                         {"/ico.ico", "image/x-icon"}}) {
    auto page = serve_page(pages, c.key);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, c.mime) << c.key;
  }
}

TEST(PageTable, StoresIdenticalFilesOnceAndFindsEveryKey) {
  EmbeddedPages pages(fixture_pages_table);
  auto a = pages.get("/float.png");
  auto b = pages.get("/float.cn.png");
  auto c = pages.get("/float.global.png");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  // Three keys share one stored blob, so there are two blobs fewer than entries. Another pair of
  // identical files in the fixture would change this difference.
  EXPECT_EQ(fixture_pages_table.blob_count, fixture_pages_table.entry_count - 2);

  std::size_t seen = 0;
  pages.for_each([&](std::string_view key) {
    ++seen;
    EXPECT_TRUE(pages.get(key)) << key;
  });
  EXPECT_EQ(seen, fixture_pages_table.entry_count);
  // A key cut one letter short is not found, so lookup does not accept prefixes.
  EXPECT_FALSE(pages.contains("/index.htm"));
  EXPECT_FALSE(pages.get("/missing"));
}

TEST(PageTable, TheProgramsPagesAreEmbedded) {
  EmbeddedPages pages(embedded_pages_table);
  for (auto key : {"/index.html", "/mcp.html", "/skills.html", "/plugins.html", "/settings.html", "/updater.html",
                   "/runtime-setup.html"}) {
    auto page = pages.get(key);
    ASSERT_TRUE(page) << key;
    // Finding plain markup also shows that get returns the page decompressed.
    EXPECT_NE(page->find("lang=\"zh-CN\""), std::string::npos) << key;
  }
}

}  // namespace
}  // namespace norvel::context
