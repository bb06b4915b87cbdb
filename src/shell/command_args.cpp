/*
 * Turns the payload of a page call into the ordered list of typed values that a command body reads
 * by index. read_args walks the command's specs: the application handle and managed states come
 * from the request's application, while the other kinds go through read_payload_arg, which finds
 * the key and converts its JSON. The C++ type stored for a spec must match its kind exactly,
 * because CallArgs::get casts to that type and throws on any other.
 */
#include "shell/command_args.hpp"

#include "shell/detail/app_core.hpp"

namespace norvel::shell {
namespace {

using nlohmann::json;

Error type_error(json const& value, std::string_view expected) {
  return common::type_error(common::to_node(value), expected);
}

// The parsed T is moved into the std::any as it is, so the held type is T itself and a later cast
// must name the same T.
template <class T>
Result<ArgValue> convert(json const& value) {
  auto r = common::read_json_value<T>(value);
  if (!r) return r.error();
  return ArgValue(std::in_place, std::move(*r));
}

// A channel arrives as an object whose "__channel__" member is a non-negative integer id; a bare
// number, a missing member, -1 or "7" ends in the type error. The id is passed on together with
// the caller's attachment.
Result<ArgValue> read_channel(AppHandle const& app, InvokeRequest const& request, json const& value) {
  auto it = value.is_object() ? value.find("__channel__") : value.end();
  if (it == value.end() || !it->is_number_unsigned()) return type_error(value, "a progress channel");
  return ArgValue(std::in_place, app.channel(request.caller.attachment, it->get<std::uint64_t>()));
}

// The value of one payload argument, or nothing for an absent optional one.
Result<std::optional<ArgValue>> read_payload_arg(std::string_view command, ArgSpec const& spec,
                                                 InvokeRequest const& request) {
  bool optional = spec.kind == ArgKind::OptText || spec.kind == ArgKind::OptBool;
  // A bytes payload has no keys to look up, so this fails for optional arguments too.
  if (std::holds_alternative<std::vector<std::uint8_t>>(request.payload)) {
    return Error(fail("command {} expected a value for key {} but the IPC call used a bytes payload", command,
                      spec.key));
  }
  auto const& payload = std::get<json>(request.payload);
  // A payload that is not an object counts as having no keys: optional arguments come back absent,
  // required ones fail.
  auto it = payload.is_object() ? payload.find(spec.key) : payload.end();
  if (it == payload.end()) {
    if (optional) return std::optional<ArgValue>();
    return Error(fail("command {} missing required key {}", command, spec.key));
  }
  auto const& value = *it;
  // For an optional argument null means the same as a missing key. Other kinds carry on with the
  // null, which Json passes through unchanged.
  if (optional && value.is_null()) return std::optional<ArgValue>();

  // Each payload kind below overwrites this error. It would remain only for App and State, which
  // read_args deals with before calling here.
  Result<ArgValue> read = Error(std::in_place, "unreadable argument");
  switch (spec.kind) {
    case ArgKind::Text: read = convert<std::string>(value); break;
    case ArgKind::OptText: read = convert<std::string>(value); break;
    case ArgKind::Bool: read = convert<bool>(value); break;
    case ArgKind::OptBool: read = convert<bool>(value); break;
    case ArgKind::Json: read = ArgValue(std::in_place, value); break;
    case ArgKind::TextArray: read = convert<std::vector<std::string>>(value); break;
    case ArgKind::JsonArray: read = convert<std::vector<json>>(value); break;
    case ArgKind::TextMap: read = convert<std::map<std::string, std::string>>(value); break;
    case ArgKind::Record: read = spec.read_record(value); break;
    case ArgKind::Channel: read = read_channel(request.app, request, value); break;
    case ArgKind::App:
    case ArgKind::State: break;
  }
  if (!read) return read.error();
  return std::optional<ArgValue>(std::move(*read));
}

}  // namespace

Result<CallArgs> read_args(std::string_view command, std::vector<ArgSpec> const& specs,
                           InvokeRequest const& request) {
  std::vector<std::any> values;
  values.reserve(specs.size());
  for (auto const& spec : specs) {
    if (spec.kind == ArgKind::App) {
      values.emplace_back(request.app);
      continue;
    }
    if (spec.kind == ArgKind::State) {
      auto state = request.app.core().states.get(*spec.state_type);
      if (!state) return fail("state not managed for field `{}` on command `{}`", spec.key, command);
      values.emplace_back(std::move(state));
      continue;
    }
    auto value = read_payload_arg(command, spec, request);
    if (!value) {
      return fail("invalid args `{}` for command `{}`: {}", spec.key, command, value.error().message);
    }
    // Only the two optional kinds come back empty, so the inner else means OptBool. An empty
    // optional is still stored, which keeps later indexes in step with the specs.
    if (!*value) {
      if (spec.kind == ArgKind::OptText) values.emplace_back(std::optional<std::string>());
      else values.emplace_back(std::optional<bool>());
    } else if (spec.kind == ArgKind::OptText) {
      // convert stored a plain std::string; it is wrapped again because bodies ask for
      // std::optional<std::string>.
      values.emplace_back(std::optional<std::string>(std::any_cast<std::string>((*value)->value)));
    } else if (spec.kind == ArgKind::OptBool) {
      values.emplace_back(std::optional<bool>(std::any_cast<bool>((*value)->value)));
    } else {
      values.push_back(std::move((*value)->value));
    }
  }
  return CallArgs(request.app, std::move(values), request.caller.label);
}

}  // namespace norvel::shell
