/*
 * Builds the reply text for a page command call, such as {"id":7,"ok":true,"value":null}, and
 * passes it to the call's reply function; resolve and reject both end in send.
 */
#include "shell/invoke.hpp"


namespace norvel::shell {

std::string to_json_text(common::OrderedJson const& value) { return common::to_compact_text(value); }

Responder::Responder(nlohmann::json id, platform::ReplyFn reply)
    : state_(std::make_shared<State>()) {
  state_->id = std::move(id);
  state_->reply = std::move(reply);
}

bool Responder::answered() const { return state_ && state_->used.load(); }

void Responder::resolve(common::OrderedJson const& value) const { send(true, value); }

void Responder::reject(common::OrderedJson const& error) const { send(false, error); }

void Responder::send(bool ok, common::OrderedJson const& body) const {
  // The exchange tests and claims in one atomic step, so two threads answering at once cannot both
  // reply.
  if (!state_ || state_->used.exchange(true)) return;
  auto id = common::to_compact_text(state_->id);
  state_->reply(R"({"id":)" + id + (ok ? R"(,"ok":true,"value":)" : R"(,"ok":false,"error":)") +
                to_json_text(body) + "}");
}

}  // namespace norvel::shell
