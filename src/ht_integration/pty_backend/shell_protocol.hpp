// How the program talks to the shell it starts: a prompt of its own that says the shell is back
// and with which status, and a typed form of a command that reaches the shell byte for byte.
#pragma once

#include <cstddef>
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

// A random token that only the program and the session's shell know; it tells the program's
// prompt apart from output that merely looks like one.
std::string make_prompt_nonce();

// Shell variables (passed through the environment) that make every prompt an invisible
// terminal sequence carrying the nonce, the last status and whether a job is stopped, and mark
// the moment the shell starts to run a line it has read. The first prompt stops exporting them,
// so the command's programs never see the nonce. History is off. The terminal's own settings
// are left alone: no program runs at a prompt, so the shell is back at it as soon as the
// command ends.
std::map<std::string, std::string> shell_prompt_env(std::string_view nonce);

// The exact bytes of one prompt mark, as the shell prints it.
std::string prompt_mark_bytes(std::string_view nonce, ShellMark mark);
// The exact bytes the shell prints when it starts to run a line it has read. Whatever came before
// them since the line was typed is the terminal's echo of that line.
std::string start_mark_bytes(std::string_view nonce);

// What the session types for a command: the command's text travels as base64 lines of a
// here-document (no TAB, control byte or long line for the terminal to act on) and runs as one
// job of a shell of its own, so that C-z pauses the whole command list.
std::string typed_command(std::string_view command);

// Takes the prompt marks of one nonce out of a byte stream that arrives in pieces. A mark cut at
// the end of a piece is held back until the next one completes it.
class PromptMarkScanner {
 public:
  explicit PromptMarkScanner(std::string nonce);

  struct Piece {
    std::vector<ShellMark> marks;
    // Where in `out` the first mark of either kind was, and the kind of the last one: after a
    // prompt mark the shell waits for a line, after a start mark it runs one.
    std::size_t first_mark_at = std::string::npos;
    enum class Last { none, start, prompt } last = Last::none;
  };
  // Appends the bytes, every complete mark removed, to `out`.
  Piece feed(std::string_view bytes, std::string& out);
  // At the end of the stream: whatever was held back, as plain data.
  std::string finish();

 private:
  std::string prefix_;  // ESC ] 6973 ; nonce ;
  std::string held_;
};

}  // namespace norvel::terminal
