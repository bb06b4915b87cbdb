// Removes terminal control sequences from console output.
#pragma once

#include <string>
#include <string_view>

namespace norvel::terminal {

// Colour and cursor sequences, window titles, character-set selections, keypad modes, lone bells,
// backspaces and carriage returns are removed; nothing else is touched (a backspace does not
// erase the character before it, and a sequence cut off at the end of the text stays).
std::string strip_ansi(std::string_view text);
// The same, appended to `out`.
void strip_ansi_append(std::string_view text, std::string& out);

// Where a sequence that the end of `text` cuts short begins (one that more text could still
// complete, within the last 4 KiB), so that it waits for the rest of it; the text's size when
// none is cut.
std::size_t unfinished_sequence_start(std::string_view text);

}  // namespace norvel::terminal
