// The command dispatcher: matches a page command by name, reads its arguments, runs its body at
// once or as a task, and answers the call exactly once.
#pragma once

#include "shell/command_table.hpp"
#include "shell/invoke.hpp"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace norvel::shell {

// Held in a shared_ptr: the tasks it starts share it, so no task outlives its command's row.
class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  explicit Dispatcher(std::vector<CommandSpec> table);

  // False for a name that is not in the table; the request is then left untouched.
  bool dispatch(InvokeRequest& request) const;
  std::vector<CommandSpec> const& table() const { return table_; }
  CommandSpec const* find(std::string_view name) const;

 private:
  std::vector<CommandSpec> table_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The dispatcher as the shell's handler of the program's own commands.
InvokeHandler invoke_handler(std::shared_ptr<Dispatcher const> dispatcher);

}  // namespace norvel::shell
