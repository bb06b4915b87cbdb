/*
 * Holds the set-up messages in two constant sets and picks one by locale.
 */
#include "runtime_manager/setup_texts.hpp"

namespace norvel::runtimes {

namespace {

// Filled by position, so the strings must follow the order of the SetupTexts members. The last one
// names Python itself and has no {}.
constexpr SetupTexts chinese{
    "{}：当前平台没有可用的下载地址。",
    "{} 下载失败：所有下载源都无法使用。请检查网络后重试，详细原因已写入日志。",
    "{} 安装时出现意外错误，详细原因已写入日志。",
    "{} 未能安装，详细原因已写入日志。",
    "Python 安装失败：所有下载源都无法使用。请检查网络后重试，详细原因已写入日志。",
};

constexpr SetupTexts english{
    "{}: no download address is available for this platform.",
    "{} could not be downloaded: no download source could be used. Check the network and retry; the details are "
    "in the log.",
    "{} could not be installed because of an unexpected error; the details are in the log.",
    "{} was not installed; the details are in the log.",
    "Python could not be installed: no download source could be used. Check the network and retry; the details "
    "are in the log.",
};

}  // namespace

// The match is exact: "en-US" gives English, while "en" or "en-GB" gives Chinese. setup_page_lang
// makes the same test, so the texts and the page agree.
SetupTexts const& setup_texts(std::string_view locale) { return locale == "en-US" ? english : chinese; }

std::string_view setup_page_lang(std::string_view locale) { return locale == "en-US" ? "en" : "cn"; }

}  // namespace norvel::runtimes
