// A fresh folder beside an extraction's target, put in place only once the extraction is complete.
#pragma once

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace norvel::extraction {

// Made beside the target, so that putting it in place is a rename on one file system; private to
// the user (0700). Removed with its content unless it was put in place. The first staging folder
// of a target in a process first removes those of the target that an earlier run left behind
// when it ended half-way (the same name form, private, owned by the user, never through a link).
class Staging {
 public:
  static Result<Staging> beside(std::filesystem::path const& target);

  // Removes every unfinished folder an earlier run left in `parent` (".<name>.partial-<8 hex>",
  // and ".<name>.previous-<8 hex>" of older versions) under the same rules, never one that a
  // staging of this process still holds. Gives the names removed.
  static Result<std::vector<std::string>> sweep_leftovers_in(std::filesystem::path const& parent);

  Staging(Staging&& other) noexcept;
  Staging& operator=(Staging&&) = delete;
  ~Staging();

  std::filesystem::path const& path() const { return path_; }

  // The target is replaced whole, in one step: the staged folder and the existing target swap
  // names, so the target's name always holds the old or the new version, and the old one is then
  // removed from the staging name, where a run that ends before it is gone leaves it for the next
  // run's sweep. A target that is missing is simply renamed into place.
  Result<void> replace(std::filesystem::path const& target);
  // The staged entries are merged into the target (created when missing): folders merged, other
  // entries replaced. Nothing in the target is followed through a link.
  Result<void> merge_into(std::filesystem::path const& target);

 private:
  explicit Staging(std::filesystem::path path);
  Result<void> replace_in_two_steps(std::filesystem::path const& target);
  std::filesystem::path path_;
  bool placed_ = false;
};

}  // namespace norvel::extraction
