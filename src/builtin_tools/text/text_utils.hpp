// Text helpers shared by the file tools: path facts for error messages, read_file line-number
// prefixes, and line-ending conversion.
#pragma once

#include <string>
#include <string_view>

namespace norvel::tools {

// Seven lines of facts about a path text and the current directory, appended to path errors.
std::string path_diagnostics(std::string_view path);

// True when every line of the text starts with a read_file prefix ("  12 | ").
bool has_line_number_prefixes(std::string_view text);

// Removes read_file prefixes line by line. With `allow_bare_pipe` a lone "| " also counts as a
// prefix, but the whitespace around the bar is strict.
std::string strip_line_number_prefixes(std::string_view text, bool allow_bare_pipe);

// Every CRLF, lone CR and LF becomes LF (`to_lf`) or CRLF.
std::string convert_line_endings(std::string_view text, bool to_lf);

}  // namespace norvel::tools
