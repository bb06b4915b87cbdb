/*
 * Adapts the sandbox launch to the terminal's types: the request is moved across field by field,
 * and the resulting session is taken apart into a SandboxChild.
 */
#include "sandbox/terminal_spawn.hpp"

#include "sandbox/launch.hpp"

namespace norvel::sandbox {

Result<terminal::SandboxChild> spawn_for_terminal(terminal::SandboxSpawnRequest request, std::string command) {
  SandboxSpawnRequest ours{std::move(request.work_dir), std::move(request.flow_id), std::move(request.cwd),
                           std::move(request.env), request.cols, request.rows};
  auto session = spawn_in_appcontainer(std::move(ours), command);
  // A failed launch passes its error on unchanged.
  if (!session) return session.error();
  terminal::SandboxChild child;
  child.output = std::move(session->reader);
  child.input = std::move(session->writer);
  child.process = std::move(session->process);
  // The closure takes over the guard, which therefore lives as long as the keeper; run_guard
  // starts only when the keeper is called.
  child.keeper = [guard = std::move(session->guard)] { guard->run_guard(); };
  child.command_text = std::move(session->command);
  child.channel = std::move(session->channel);
  return child;
}

}  // namespace norvel::sandbox
