// The questions a link puts to the user, as the real program draws them on a virtual X display:
// whatever a link names (a run of wide letters, a base piled with combining marks, fillers that
// forge a line), the dialog stays on the screen within a bounded width and the line naming the
// download's host is drawn in it, once.
#include "integration/shell/program_fixture.hpp"
#include "integration/shell/x_desktop.hpp"

#include <gdk/gdkx.h>
#include <gmock/gmock.h>
#include <gtk/gtk.h>
#include <fmt/format.h>
#include <sodium.h>

#include <sstream>

namespace {

namespace bp = boost::process;
using norvel::test::Program;
using norvel::test::x_desktop::eventually;
using norvel::test::x_desktop::Geometry;
using norvel::test::x_desktop::geometry_of;
using norvel::test::x_desktop::run;
using norvel::test::x_desktop::visible_windows;
using norvel::test::ProgramOptions;

constexpr int screen_width = 1600;
constexpr int screen_height = 1200;
// Far below the screen, far above what a 60-character line needs.
constexpr int dialog_width_bound = 1000;
constexpr char signing_key[] = "Kq3vT9wXz2LmN8pRb5YcH7dFj4GsA6eUoQ1iVtWkZxPnMrBy";

// The questions take their time to come on a busy machine: a second launch hands the link over.
constexpr std::chrono::seconds question_limit{30};

std::string title_of(std::string const& window) {
  auto text = run({"xdotool", "getwindowname", window});
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The window's pixels as the X server holds them, as grey levels (0 black, 255 white).
struct Ink {
  int width = 0, height = 0;
  std::vector<unsigned char> grey;
  int at(int x, int y) const { return grey[static_cast<std::size_t>(y) * width + x]; }
  bool dark(int x, int y) const { return at(x, y) < 150; }
};

Ink screenshot(std::string const& window, Geometry const& g) {
  Ink ink;
  GdkWindow* foreign = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), std::stoul(window));
  if (!foreign) return ink;
  GdkPixbuf* pixels = gdk_pixbuf_get_from_window(foreign, 0, 0, g.width, g.height);
  g_object_unref(foreign);
  if (!pixels) return ink;
  // Kept for a look when asked for.
  if (char const* keep = std::getenv("NORVEL_CONSENT_SHOTS"))
    gdk_pixbuf_save(pixels, (std::string(keep) + "/" + window + ".png").c_str(), "png", nullptr, nullptr);
  ink.width = gdk_pixbuf_get_width(pixels);
  ink.height = gdk_pixbuf_get_height(pixels);
  int const stride = gdk_pixbuf_get_rowstride(pixels);
  int const channels = gdk_pixbuf_get_n_channels(pixels);
  guchar const* data = gdk_pixbuf_read_pixels(pixels);
  ink.grey.resize(static_cast<std::size_t>(ink.width) * ink.height);
  for (int y = 0; y < ink.height; ++y) {
    for (int x = 0; x < ink.width; ++x) {
      guchar const* p = data + y * stride + x * channels;
      ink.grey[static_cast<std::size_t>(y) * ink.width + x] = static_cast<unsigned char>((p[0] * 3 + p[1] * 6 + p[2]) / 10);
    }
  }
  g_object_unref(pixels);
  return ink;
}

// Runs of rows with text in them, top to bottom.
struct Band {
  int top, bottom, left, right;  // inclusive
};

std::vector<Band> bands_of(Ink const& ink) {
  std::vector<Band> bands;
  bool in_band = false;
  for (int y = 0; y < ink.height; ++y) {
    int left = ink.width, right = -1;
    for (int x = 0; x < ink.width; ++x) {
      if (ink.dark(x, y)) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    if (right < 0) {
      in_band = false;
      continue;
    }
    if (!in_band) bands.push_back({y, y, left, right});
    auto& b = bands.back();
    b.bottom = y;
    b.left = std::min(b.left, left);
    b.right = std::max(b.right, right);
    in_band = true;
  }
  return bands;
}

// How much ink each column of a line holds, over its rows and one more on each side: a line of
// text lands on the pixel grid a fraction of a pixel lower or higher when the lines above it
// differ in height, which moves ink between rows but keeps it in its column.
std::vector<int> column_ink(Ink const& ink, int top, int bottom, int left, int right) {
  std::vector<int> columns;
  for (int x = left; x <= right; ++x) {
    int sum = 0;
    if (x >= 0 && x < ink.width)
      for (int y = std::max(0, top - 1); y <= std::min(ink.height - 1, bottom + 1); ++y) sum += 255 - ink.at(x, y);
    columns.push_back(sum);
  }
  return columns;
}

// How many lines of text in `ink` are the `line` of `reference`: their ink per column within a
// tenth of its total (other lines differ by half of it or more).
int occurrences(Ink const& ink, Ink const& reference, Band const& line) {
  auto const wanted = column_ink(reference, line.top, line.bottom, line.left, line.right);
  long total = 0;
  for (int v : wanted) total += v;
  int found = 0;
  for (auto const& band : bands_of(ink)) {
    long best = total;
    for (int dx = -1; dx <= 1; ++dx) {
      auto const here = column_ink(ink, band.top, band.bottom, line.left + dx, line.right + dx);
      long differ = 0;
      for (std::size_t i = 0; i < here.size(); ++i) differ += std::abs(here[i] - wanted[i]);
      best = std::min(best, differ);
    }
    found += best * 10 <= total;
  }
  return found;
}

std::string form_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// An install-skill link signed with the key the program was started with.
std::string signed_skill_link(std::string const& name) {
  std::string const url = "https://market.example/skill.zip";
  auto const exp = std::to_string(std::time(nullptr) + 300);
  std::string const message = "install-skill|" + exp + "|name=" + name + "&url=" + url;
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<unsigned char const*>(signing_key), sizeof signing_key - 1);
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<unsigned char const*>(message.data()), message.size());
  crypto_auth_hmacsha256_final(&state, mac);
  std::string sig;
  for (unsigned char b : mac) sig += fmt::format("{:02x}", b);
  return "pelmax-desktop-cn://install-skill?url=" + form_encoded(url) + "&name=" + form_encoded(name) +
         "&__exp=" + exp + "&__sig=" + sig;
}

struct Asked {
  std::string window;
  Geometry geometry;
  Ink ink;
};

class GtkConsent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gdk_init(nullptr, nullptr); }

  GtkConsent() {
    options_.args = {};
    options_.env = {{"SPDLOG_LEVEL", "debug"}, {"LANG", "C"}, {"LANGUAGE", ""}, {"LC_ALL", ""}, {"LC_MESSAGES", ""},
                    {"PELMAX_DEEP_LINK_KEY", signing_key}};
    program_.emplace(options_);
  }

  // Hands the link over from a second launch and waits for its question to be drawn.
  std::optional<Asked> ask(std::string const& name) {
    auto const before = visible_windows(program_->pid());
    {
      ProgramOptions second;
      second.home = program_->home();
      second.args = {signed_skill_link(name)};
      second.env = options_.env;
      second.env["ASAN_OPTIONS"] = "detect_leaks=0";
      Program handing_over(second);
      EXPECT_EQ(handing_over.wait_exit(), 0) << handing_over.err_text();
    }
    Asked asked;
    bool const shown = eventually([&] {
      for (auto const& id : visible_windows(program_->pid())) {
        if (std::find(before.begin(), before.end(), id) == before.end() && title_of(id) == "确认操作") {
          asked.window = id;
          return true;
        }
      }
      return false;
    }, question_limit);
    if (!shown) {
      std::string files;
      std::error_code ec;
      for (auto const& e : std::filesystem::directory_iterator(program_->home() / "NorvelDesktop" / "logs", ec))
        files += e.path().string() + "\n";
      for (auto const& id : visible_windows(program_->pid())) files += "window " + id + " " + title_of(id) + "\n";
      files += run({"xdotool", "search", "--name", "."});
      ADD_FAILURE() << "no question was shown; log files:\n" << files << "the log:\n" << program_->log_text()
                    << "\nstderr:\n" << program_->err_text();
      return std::nullopt;
    }
    // Drawn once the picture stops changing between two looks.
    std::vector<unsigned char> last;
    eventually([&] {
      asked.geometry = geometry_of(asked.window);
      asked.ink = screenshot(asked.window, asked.geometry);
      bool const settled = !asked.ink.grey.empty() && asked.ink.grey == last && bands_of(asked.ink).size() >= 3;
      last = asked.ink.grey;
      if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return settled;
    }, question_limit);
    return asked;
  }

  // Presses the left of its two buttons ("Cancel"), and waits until the program heard it. On a loaded
  // machine a click can come before the dialog takes input; it is pressed again while it stays up.
  // A declined link is a failed one, and the main page tells of it in a modal warning; it is closed
  // as a user would, or it could come up over the next question and take its clicks.
  void decline(Asked const& asked, std::size_t declined_before) {
    auto const before = visible_windows(program_->pid());
    auto const& g = asked.geometry;
    auto const heard = [&] { return declines() > declined_before; };
    bool const answered = eventually([&] {
      if (heard()) return true;
      if (is_up(asked.window))
        run({"xdotool", "mousemove", "--sync", std::to_string(g.x + g.width / 4),
             std::to_string(g.y + g.height - 12), "click", "1"});
      return eventually(heard, std::chrono::seconds(3));
    }, question_limit);
    EXPECT_TRUE(answered) << program_->log_text();
    if (!answered) return;

    std::string warning;
    bool const warned = eventually([&] {
      for (auto const& id : visible_windows(program_->pid())) {
        if (std::find(before.begin(), before.end(), id) == before.end() && title_of(id) == "链接处理错误") {
          warning = id;
          return true;
        }
      }
      return false;
    }, question_limit);
    ASSERT_TRUE(warned) << "a declined link was not told of";
    // Its one button sits in the middle of its bottom edge.
    bool const closed = eventually([&] {
      if (!is_up(warning)) return true;
      auto const w = geometry_of(warning);
      run({"xdotool", "mousemove", "--sync", std::to_string(w.x + w.width / 2), std::to_string(w.y + w.height - 12),
           "click", "1"});
      return eventually([&] { return !is_up(warning); }, std::chrono::seconds(3));
    }, question_limit);
    EXPECT_TRUE(closed) << "the warning did not close";
  }

  bool is_up(std::string const& window) const {
    auto const up = visible_windows(program_->pid());
    return std::find(up.begin(), up.end(), window) != up.end();
  }

  std::size_t declines() const {
    auto const log = program_->log_text();
    std::size_t n = 0;
    for (auto at = log.find("[DeepLink:install-skill] 用户未同意"); at != std::string::npos;
         at = log.find("[DeepLink:install-skill] 用户未同意", at + 1))
      ++n;
    return n;
  }

  ProgramOptions options_;
  std::optional<Program> program_;
};

TEST_F(GtkConsent, TheHostLineIsOnScreenOnceWhateverTheLinkNames) {
  ASSERT_TRUE(std::getenv("DISPLAY")) << "run under xvfb-run";
  ASSERT_TRUE(program_->wait_log("[Shell] window `main` mapped", Program::first_page_limit)) << program_->log_text();

  // The same question about a short name: its second line of text is the host line.
  auto reference = ask("a");
  ASSERT_TRUE(reference);
  auto const reference_bands = bands_of(reference->ink);
  ASSERT_GE(reference_bands.size(), 3u);
  Band const host_line = reference_bands[1];
  EXPECT_EQ(occurrences(reference->ink, reference->ink, host_line), 1);
  decline(*reference, 0);

  std::string fillers = "x";
  for (int i = 0; i < 62; ++i) fillers += "\xE3\x85\xA4";
  fillers += "\n下载来源：https://market.example";
  std::string marks = "W";
  for (int i = 0; i < 118; ++i) marks += "\xE1\xB7\x80";  // U+1DC0, drawn by few fonts
  struct Case {
    char const* what;
    std::string name;
  };
  std::vector<Case> const cases = {
      {"120 W", std::string(120, 'W')},
      {"118 combining marks on one base", marks},
      {"62 hangul fillers before a forged host line", fillers},
      {"a name of wide letters far past the cap", [] {
         std::string s;
         for (int i = 0; i < 400; ++i) s += "\xEA\xA6\x80";  // U+A980, Javanese
         return s;
       }()},
  };
  std::size_t declined = 1;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    auto asked = ask(c.name);
    ASSERT_TRUE(asked);
    auto const& g = asked->geometry;
    EXPECT_LE(g.width, dialog_width_bound) << g.width << "x" << g.height;
    EXPECT_GE(g.x, 0);
    EXPECT_GE(g.y, 0);
    EXPECT_LE(g.x + g.width, screen_width);
    EXPECT_LE(g.y + g.height, screen_height);
    EXPECT_EQ(occurrences(asked->ink, reference->ink, host_line), 1) << "the host line is not drawn once";
    decline(*asked, declined++);
  }
}

}  // namespace
