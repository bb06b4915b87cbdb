// Removes terminal control sequences from console output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvel::terminal {

// Colour and cursor sequences, window titles, character-set selections, keypad modes, lone bells,
// backspaces and carriage returns are removed; nothing else is touched (a backspace does not
// erase the character before it, and a sequence cut off at the end of the text stays).
std::string strip_ansi(std::string_view text);
// The same on `size` bytes at `text`, in place; gives the stripped length.
std::size_t strip_ansi_in_place(char* text, std::size_t size);

}  // namespace norvel::terminal
