/*
 * Covers three separate helpers: UTF-8 to terminated UTF-16 text, the listing of skills with a
 * hash of each file, and the reading of data chunks from an HTTP body. The body test replaces the
 * network with a queue of prepared frames and runs the coroutine to its end on a local io_context.
 */
#include "common/http_body.hpp"
#include "common/records/skills.hpp"
#include "common/utf8.hpp"

#include "file_text.hpp"
#include "support/temp_folder.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>

namespace norvel::common {
namespace {

TEST(WideText, Utf16WithOneTerminatingUnit) {
  EXPECT_EQ(to_wide_null(""), std::u16string(1, u'\0'));
  // The emoji U+1F600 lies beyond 16 bits, so it takes the pair D83D DE00.
  EXPECT_EQ(to_wide_null("a路\xF0\x9F\x98\x80"), (std::u16string{u'a', u'\u8DEF', 0xD83D, 0xDE00, u'\0'}));
  // A byte that is not valid UTF-8 becomes U+FFFD and the text after it is kept.
  EXPECT_EQ(to_wide_null("x\xFFy"), (std::u16string{u'x', 0xFFFD, u'y', u'\0'}));
}

TEST(SkillItems, CollectAddsTheHashOfEachSkillFile) {
  test::TempFolder dir;
  test::write_text(dir / "SKILL.md", "abc");
  std::vector<SkillItem> const items = {
      {"pdf", "读 PDF", (dir / "SKILL.md").string()},
      {"gone", "", (dir / "missing" / "SKILL.md").string()},
  };
  auto const listed = collect_skill_items(items);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (SkillListItem{"pdf", "读 PDF", items[0].path,
                                      "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}));
  // A skill whose file can't be read stays in the list with an empty hash.
  EXPECT_EQ(listed[1].hash, "");
  EXPECT_EQ(to_compact_text(OrderedJson(listed[1])),
            R"({"name":"gone","description":"","path":")" + items[1].path + R"(","hash":""})");

  test::write_text(dir / "SKILL.md", "");  // read afresh every time
  // An existing but empty file still gets a full hash, which sets it apart from a missing one.
  EXPECT_EQ(collect_skill_items(items)[0].hash, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A body that hands out prepared frames.
struct ScriptedBody {
  std::deque<Result<std::optional<BodyFrame>>> frames;
  boost::asio::awaitable<Result<std::optional<BodyFrame>>> next_frame() {
    // front() needs a frame to be there, so a script has to finish with an end or an error, where
    // drain stops asking.
    auto next = std::move(frames.front());
    frames.pop_front();
    co_return next;
  }
};

std::vector<std::string> drain(ScriptedBody& body) {
  std::vector<std::string> seen;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    while (true) {
      auto chunk = co_await next_body_chunk(body);
      if (!chunk) {
        seen.push_back("error: " + chunk.error().message);
        co_return;
      }
      // The result has three layers: an error, then an empty optional for the end, then the text.
      if (!*chunk) {
        seen.push_back("end");
        co_return;
      }
      seen.push_back("data: " + **chunk);
    }
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  // Nothing runs before this call. An exception from the coroutine is rethrown by the completion
  // handler and leaves through run().
  io.run();
  return seen;
}

TEST(BodyChunks, DataFramesOnlyThenEndOrError) {
  // The second frame carries no data and must be skipped without ending the body.
  ScriptedBody ends{{BodyFrame{"ab"}, BodyFrame{std::nullopt}, BodyFrame{"c"}, std::optional<BodyFrame>{}}};
  EXPECT_EQ(drain(ends), (std::vector<std::string>{"data: ab", "data: c", "end"}));
  ScriptedBody breaks{{BodyFrame{std::nullopt}, BodyFrame{"x"}, fail("connection reset")}};
  EXPECT_EQ(drain(breaks), (std::vector<std::string>{"data: x", "error: connection reset"}));
}

}  // namespace
}  // namespace norvel::common
