// How the program talks to the shell it starts: a prompt of its own that says the shell is back
// and with which status, and a typed form of a command that reaches the shell byte for byte.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::terminal {

// What one prompt of the session's shell reported.
struct ShellMark {
  int status = 0;        // $? of the last command line
  bool stopped = false;  // a job of the shell is stopped (C-z): the command is paused, not done
  bool operator==(ShellMark const&) const = default;
};

// Shell variables (passed through the environment) that make the shell report each prompt
// before it shows it: on its channel (kChildChannelFd, which no command it runs inherits) it
// sends the prompt's fresh tag with the last status and whether a job is stopped, then the
// prompt prints the tag into the terminal, where it marks the point the output has reached.
// Each tag is drawn when its prompt comes, after the command has ended, so no command can know
// it beforehand, and nothing a command can read holds one that is still to come. The moment the
// shell starts to run a line it has read is marked with the current tag. The first prompt stops
// exporting the variables; history is off. The terminal's own settings are left alone: no
// program runs at a prompt, so the shell is back at it as soon as the command ends.
std::map<std::string, std::string> shell_prompt_env();

// What the shell sends on its channel before the prompt tagged `tag`.
std::string prompt_report(std::string_view tag, ShellMark mark);
// The exact bytes the prompt tagged `tag` prints into the terminal.
std::string prompt_mark_bytes(std::string_view tag);
// The exact bytes the shell prints when it starts to run a line it read at the prompt tagged
// `tag`. Whatever came before them since the line was typed is the terminal's echo of that line.
std::string start_mark_bytes(std::string_view tag);

// What the session types for a command: the command's text travels as one word of the shell's
// own quoting, in short lines of printable text (no TAB, control byte or long line for the
// terminal to act on), which the shell takes apart without starting a program, and runs as one
// job of a shell of its own, so that C-z pauses the whole command list; `setsid` in it forks and
// returns at once, as at an interactive shell. None of the processes it starts holds the channel.
std::string typed_command(std::string_view command);

// Takes the shell's marks out of a byte stream that arrives in pieces. A prompt mark counts only
// when the shell reported its tag on its channel (asked through `reports` when the mark shows up),
// a start mark only with the tag of the last prompt; anything else of the same shape is output
// like any other. A mark cut at the end of a piece is held back until the next one completes it.
class PromptMarkScanner {
 public:
  using Reports = std::function<std::vector<std::string>()>;
  explicit PromptMarkScanner(Reports reports);

  struct Piece {
    std::vector<ShellMark> marks;
    // Where in `out` the first mark of either kind was, and the kind of the last one: after a
    // prompt mark the shell waits for a line, after a start mark it runs one.
    std::size_t first_mark_at = std::string::npos;
    enum class Last { none, start, prompt } last = Last::none;
  };
  // Appends the bytes, every mark that counts removed, to `out`.
  Piece feed(std::string_view bytes, std::string& out);
  // At the end of the stream: whatever was held back, as plain data.
  std::string finish();

 private:
  std::optional<ShellMark> reported(std::string_view tag, bool& asked);

  Reports reports_;
  std::string held_;
  // Reported on the channel and not yet seen in the stream, oldest first (a few at most).
  std::deque<std::pair<std::string, ShellMark>> pending_;
  std::string current_tag_;
};

}  // namespace norvel::terminal
