// The texts a set-up row shows when a runtime is not installed, in the page's language; what
// went wrong in detail (addresses, server answers, exit codes) goes to the log only.
#pragma once

#include <string>
#include <string_view>

namespace norvel::runtimes {

struct SetupTexts {
  // {} is the runtime's display name in each.
  std::string_view no_source;      // no download address for this platform
  std::string_view all_failed;     // every source was tried and none gave a usable archive
  std::string_view unexpected;     // the step ended by a fault of the program
  std::string_view not_installed;  // the run ended before this runtime had an outcome
  std::string_view python_failed;  // the Python step failed
};

// English for "en-US", Chinese for anything else.
SetupTexts const& setup_texts(std::string_view locale);

// The language code of the set-up page's address: "en" or "cn".
std::string_view setup_page_lang(std::string_view locale);

}  // namespace norvel::runtimes
