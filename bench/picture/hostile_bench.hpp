// Pictures whose decoding cost grows with their structure rather than their size: each run
// alone in a process of its own (processor time, wall time, peak memory, what it was answered),
// and eight of the costliest at once beside one small picture, whose wait is what counts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace norvel::bench::picture {

// The child sides. --try: one picture as a local file reference goes through the budget and
// the decode; what it was answered goes to `outcome`. --crowd: the small picture alone, then
// beside the others at once; both waits go to `outcome`, in milliseconds.
int try_once(std::filesystem::path const& in, std::filesystem::path const& outcome);
int crowd(std::filesystem::path const& outcome, std::filesystem::path const& small,
          std::vector<std::filesystem::path> const& others);

std::string read_all(std::filesystem::path const& file);

// Makes the pictures under `work` on the first run, then prints a row for each, and the crowd.
void hostile_rows(std::filesystem::path const& work, std::string const& self, int runs);

}  // namespace norvel::bench::picture
