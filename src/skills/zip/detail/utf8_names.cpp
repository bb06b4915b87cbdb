#include "skills/zip/detail/utf8_names.hpp"

#include <locale.h>

namespace norvel::zip::detail {

namespace {

// Created once and kept for the life of the process; every thread may share it.
locale_t utf8_ctype() {
  static locale_t const loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l != static_cast<locale_t>(0) ? l : newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(0));
  }();
  return loc;
}

}  // namespace

ScopedUtf8Names::ScopedUtf8Names() {
  if (locale_t loc = utf8_ctype(); loc != static_cast<locale_t>(0)) previous_ = uselocale(loc);
}

ScopedUtf8Names::~ScopedUtf8Names() {
  if (previous_ != nullptr) uselocale(static_cast<locale_t>(previous_));
}

}  // namespace norvel::zip::detail
