// A fresh folder beside an extraction's target, put in place only once the extraction is complete.
#pragma once

#include "common/result.hpp"

#include <filesystem>

namespace norvel::extraction {

// Made beside the target, so that putting it in place is a rename on one file system; private to
// the user (0700). Removed with its content unless it was put in place. The first staging folder
// of a target in a process first removes those of the target that an earlier run left behind
// when it ended half-way (the same name form, private, owned by the user, never through a link).
class Staging {
 public:
  static Result<Staging> beside(std::filesystem::path const& target);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  std::filesystem::path const& path() const { return path_; }

  // The target is replaced whole: an existing one is moved aside, the staged folder renamed into
  // its place, and the old one removed. When the rename fails the old one is put back.
  Result<void> replace(std::filesystem::path const& target);
  // The staged entries are merged into the target (created when missing): folders merged, other
  // entries replaced. Nothing in the target is followed through a link.
  Result<void> merge_into(std::filesystem::path const& target);

 private:
  explicit Staging(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
  bool placed_ = false;
};

}  // namespace norvel::extraction
