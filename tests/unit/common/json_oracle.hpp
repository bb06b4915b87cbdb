// An independent writer to compare ours against: python3's json.dumps(obj, indent=2,
// ensure_ascii=False) over a Python literal whose dicts are in declared order.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

namespace norvel::test {

// Python evaluates the literal from a file, so the text needs no shell quoting. The name carries a
// hash of the literal, which keeps different literals in different files.
inline std::string python_dumps(std::string const& python_literal) {
  auto const file = std::filesystem::temp_directory_path() /
                    ("norvel-oracle-" + std::to_string(std::hash<std::string>{}(python_literal)) + ".py");
  {
    // The inner scope closes the stream, so the text is on disk before python3 opens it.
    std::ofstream out(file, std::ios::binary);
    out << python_literal;
  }
  std::string const command =
      "python3 -c 'import json,sys; sys.stdout.write(json.dumps(eval(open(sys.argv[1], "
      "encoding=\"utf-8\").read()), indent=2, ensure_ascii=False))' '" +
      file.string() + "'";
  // The deleter closes the pipe on each way out, and is not called for null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) throw std::runtime_error("cannot start python3");
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, n);
  std::filesystem::remove(file);
  // A JSON text is never empty, so no output means that python3 failed.
  if (text.empty()) throw std::runtime_error("python3 gave no output for: " + python_literal);
  return text;
}

}  // namespace norvel::test
