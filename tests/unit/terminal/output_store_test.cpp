// The output folder's bounds: what goes by age and by the total, what never goes, and the index
// saved beside a file once its writer is done.
#include "ht_integration/output_store.hpp"
#include "unit/terminal/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace norvel::terminal {
namespace {

namespace fs = std::filesystem;

// The time is set after the content, since writing the file would move it to the present again.
// last_write_time takes the file clock, hence the conversion from the system clock.
void write_sized(fs::path const& file, std::size_t size, std::chrono::system_clock::time_point written) {
  test::write_file(file, std::string(size, 'o'));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(written));
}

// What a writer does with a record: as much of each piece as it is let write, then the mark.
void write_through(OutputRecord& record, std::string const& text, std::size_t piece) {
  // The record hands out permission and keeps the account, but this function does the writing.
  // Each piece is flushed before written() reports it, so the record is not told of bytes the file
  // lacks. The mark is reported too, as the index has to describe the file including it. The loop
  // goes on after a cut, when further pieces must add nothing.
  std::ofstream out(record.file(), std::ios::binary | std::ios::trunc);
  for (std::size_t at = 0; at < text.size(); at += piece) {
    std::string_view const part = std::string_view(text).substr(at, piece);
    auto admitted = record.admit(part);
    out << part.substr(0, admitted.bytes) << admitted.mark;
    out.flush();
    record.written(part.substr(0, admitted.bytes));
    record.written(admitted.mark);
  }
}

TEST(OutputStore, FinishedFilesGoByAgeThenOldestFirstByTheTotalButAWrittenOneNever) {
  auto const now = std::chrono::system_clock::now();
  struct Case {
    char const* name;
    std::uint64_t total;
    std::vector<char const*> left;  // of old, older, recent, live
  };
  // With a 24 hour limit, older and old go by age in each case. That leaves recent's 6000 bytes
  // and live's 5000, which fit 1 MiB but not 10'000, so recent goes in the second case. In the
  // third even live alone may not fit, yet it stays because its writer has not finished.
  for (Case const& c : {Case{"within the total, only the ones past their age", 1 << 20, {"recent", "live"}},
                        Case{"over the total, the oldest of what is left", 10'000, {"live"}},
                        Case{"over the total even so: the live one stays", 100, {"live"}}}) {
    SCOPED_TRACE(c.name);
    test::TempFolder dir;
    auto store = std::make_shared<OutputStore>(dir.path(), OutputLimits{1 << 20, c.total, std::chrono::hours(24)});
    write_sized(dir.path() / "older.txt", 3000, now - std::chrono::hours(72));
    write_sized(dir.path() / "older.idx", 100, now - std::chrono::hours(72));
    write_sized(dir.path() / "killed.idx.part", 100, now - std::chrono::hours(72));
    write_sized(dir.path() / "old.txt", 3000, now - std::chrono::hours(48));
    write_sized(dir.path() / "recent.txt", 6000, now - std::chrono::hours(1));
    write_sized(dir.path() / "unrelated.log", 50'000, now - std::chrono::hours(100));
    auto live = store->open_session(dir.path() / "live.txt");
    write_through(*live, std::string(5000, 'l'), 1000);
    // Set after the writing, which would renew the time. It makes live the oldest file of all, so
    // what keeps it is its open record and not its age.
    fs::last_write_time(live->file(), std::chrono::file_clock::from_sys(now - std::chrono::hours(200)));
    (void)store->sweep(now);
    // Names are gathered in the order of this loop, and the vectors are compared in order, so a
    // case listing several names must follow it.
    std::vector<std::string> left;
    for (char const* name : {"older", "old", "recent", "live"})
      if (fs::exists(dir.path() / (std::string(name) + ".txt"))) left.emplace_back(name);
    EXPECT_EQ(left, std::vector<std::string>(c.left.begin(), c.left.end()));
    EXPECT_FALSE(fs::exists(dir.path() / "older.idx")) << "an index goes with its file";
    EXPECT_FALSE(fs::exists(dir.path() / "killed.idx.part")) << "so does an index's cut-short write";
    EXPECT_TRUE(fs::exists(dir.path() / "unrelated.log")) << "what is not an output file is not ours";
  }
}

TEST(OutputStore, AWriterIsCutAtItsCapOrAtTheTotalOnceNoFinishedFileIsLeftToRemove) {
  auto const now = std::chrono::system_clock::now();
  struct Case {
    char const* name;
    OutputLimits limits;
    bool total;  // the total cap is what cuts
    std::vector<char const*> left;
  };
  // The finished files hold 40 KiB each and the writer brings a little over 100 KiB. Under 96 KiB
  // both finished files go and the writer is still cut. Under 150 KiB removing older is enough, as
  // 40 + 100 KiB fit, and nothing is cut.
  for (Case const& c : {Case{"its own cap", {64 << 10, 1 << 30, std::chrono::hours(24)}, false, {"older", "newer"}},
                        Case{"the total, after the finished files", {1 << 30, 96 << 10, std::chrono::hours(24)}, true, {}},
                        Case{"the total, the oldest finished file only", {1 << 30, 150 << 10, std::chrono::hours(24)},
                             false,
                             {"newer"}}}) {
    SCOPED_TRACE(c.name);
    test::TempFolder dir;
    auto store = std::make_shared<OutputStore>(dir.path(), c.limits);
    write_sized(dir.path() / "older.txt", 40 << 10, now - std::chrono::hours(3));
    write_sized(dir.path() / "newer.txt", 40 << 10, now - std::chrono::hours(2));
    (void)store->sweep(now);
    auto record = store->open_session(dir.path() / "live.txt");
    std::string text;
    while (text.size() < (100 << 10)) text += "yes, a line of output\n";
    // The repeated line is 22 bytes long and 4096 is no multiple of it, so pieces end inside
    // lines.
    write_through(*record, text, 4096);
    std::uint64_t const size = fs::file_size(record->file());
    std::uint64_t const cap = c.total ? c.limits.total_bytes : c.limits.session_bytes;
    if (c.limits.session_bytes < text.size() || c.total) {
      EXPECT_TRUE(record->cut());
      EXPECT_EQ(record->cap_that_cut(), cap);
      // The size includes the mark, so room for the mark has to be held back from the cap before
      // the last bytes are admitted.
      EXPECT_LE(size, cap);
      std::ifstream in(record->file(), std::ios::binary);
      // The extra parentheses keep this from being parsed as the declaration of a function.
      std::string const all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::string const mark = OutputStore::cut_mark(cap, c.total);
      ASSERT_TRUE(all.ends_with(mark)) << all.substr(all.size() - 200);
      // The output's start, then the mark on a line of its own.
      std::string kept = all.substr(0, all.size() - mark.size());
      ASSERT_TRUE(kept.ends_with('\n'));
      // The line feed before the mark may be the output's own or one added to end a line cut in
      // the middle. In the second case it is not part of the text and is taken off before
      // comparing.
      if (!text.starts_with(kept)) kept.pop_back();
      EXPECT_TRUE(text.starts_with(kept));
    } else {
      EXPECT_FALSE(record->cut());
      EXPECT_EQ(size, text.size());
    }
    EXPECT_LE(store->used_bytes(), c.limits.total_bytes);
    std::vector<std::string> left;
    for (char const* name : {"older", "newer"})
      if (fs::exists(dir.path() / (std::string(name) + ".txt"))) left.emplace_back(name);
    EXPECT_EQ(left, std::vector<std::string>(c.left.begin(), c.left.end()));
    auto index = record->index();
    ASSERT_TRUE(index);
    auto scanned = index_file(record->file());
    ASSERT_TRUE(scanned);
    EXPECT_EQ(*index, *scanned) << "the writer's index tells the file as it is";
  }
}

TEST(OutputStore, ADoneFilesIndexIsSavedAndTakenWhileItStillFitsTheFile) {
  test::TempFolder dir;
  auto const file = dir.path() / "done.txt";
  {
    // The inner scope ends this store and its record, so what is found afterwards has to come from
    // disk.
    auto store = std::make_shared<OutputStore>(dir.path(), OutputLimits{});
    auto record = store->open_session(file);
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "a line\r\n";
    write_through(*record, text, 3000);
    // finish() tells the record that its writer is done, and by then done.idx must have been
    // saved.
    record->finish();
  }
  ASSERT_TRUE(fs::exists(dir.path() / "done.idx"));
  // Another program's store, as after a restart, takes it.
  auto later = std::make_shared<OutputStore>(dir.path(), OutputLimits{});
  auto taken = later->index_of(file);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->counts().lines(), 5000u);
  // The file changed since: it is counted again.
  std::ofstream(file, std::ios::binary | std::ios::app) << "one more";
  auto again = std::make_shared<OutputStore>(dir.path(), OutputLimits{})->index_of(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->counts().lines(), 5001u);
  EXPECT_EQ(*again, *index_file(file));
}

}  // namespace
}  // namespace norvel::terminal
