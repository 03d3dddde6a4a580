#include "app/router.h"

#include <exception>
#include <utility>

#include "base/enum_names.h"
#include "base/runtime.h"

namespace norvelta::app {

using nlohmann::json;

std::string unknown_command_text(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string unanswered_text(std::string_view name) { return "command " + std::string(name) + " was not answered"; }

std::string not_available_text(std::string_view name) {
  return "command " + std::string(name) + " is not available in this build";
}

// ---------------------------------------------------------------- Reply

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    if (sink_) (*this)(fail(unanswered_text(command_)));
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
    other.sink_ = nullptr;
  }
  return *this;
}

Reply::~Reply() {
  if (sink_) (*this)(fail(unanswered_text(command_)));
}

void Reply::operator()(CommandAnswer answer) {
  if (!sink_) return;
  // Take the sink out first so that an answer given while this one is being
  // delivered (or an exception from the sink) cannot answer twice.
  ReplySink sink = std::move(sink_);
  sink_ = nullptr;
  try {
    sink(std::move(answer));
  } catch (...) {
    // The transport failed; there is nobody left to tell.
  }
}

void Reply::value(const nlohmann::ordered_json& value) {
  std::string text;
  try {
    text = value.dump();
  } catch (const std::exception& e) {
    error("failed to serialize the result of command " + command_ + ": " + e.what());
    return;
  }
  (*this)(CommandAnswer(std::move(text)));
}

void Reply::result(const Result<nlohmann::ordered_json>& outcome) {
  if (outcome) {
    value(*outcome);
  } else {
    error(outcome.error());
  }
}

// ---------------------------------------------------------------- ArgReader

std::string ArgReader::error(std::string_view key, std::string_view why) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(why);
}

const json* ArgReader::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  if (it == args_.end()) return nullptr;
  return &*it;
}

Result<const json*> ArgReader::required(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  return v;
}

Result<bool> ArgReader::boolean(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  if (!v->is_boolean()) return fail(error(key, "expected a boolean"));
  return v->get<bool>();
}

Result<std::string> ArgReader::text(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  if (!v->is_string()) return fail(error(key, "expected a string"));
  return v->get_ref<const std::string&>();
}

Result<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(error(key, "expected a string"));
  return std::optional<std::string>(v->get_ref<const std::string&>());
}

Result<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  if (!v->is_array()) return fail(error(key, "expected an array of strings"));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const json& item : *v) {
    if (!item.is_string()) return fail(error(key, "expected an array of strings"));
    out.push_back(item.get_ref<const std::string&>());
  }
  return out;
}

namespace {

// The parser keeps non-negative integers that fit in 64 bits as unsigned
// numbers; negative ones are signed and anything with a fraction, an
// exponent or beyond 2^64-1 is a float, all of which are refused.
bool is_u64(const json& v) { return v.is_number_unsigned(); }

}  // namespace

Result<std::uint64_t> ArgReader::unsigned_integer(std::string_view key) const {
  const json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  if (!is_u64(*v)) return fail(error(key, "expected an unsigned integer"));
  return v->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> ArgReader::optional_unsigned(std::string_view key) const {
  const json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>();
  if (!is_u64(*v)) return fail(error(key, "expected an unsigned integer"));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::size_t> ArgReader::enumeration(std::string_view key, std::span<const std::string_view> names) const {
  const json* v = find(key);
  if (!v) return fail(error(key, "missing required key"));
  if (!v->is_string()) return fail(error(key, "expected a string"));
  const std::string& value = v->get_ref<const std::string&>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (value == names[i]) return i;
  }
  // The same wording as the JSON readers of the records use for their
  // enumerations, so a bad value reads alike wherever it is refused.
  return fail(error(key, base::unknown_variant_text(value, names)));
}

std::string CommandContext::state_error(std::string_view type_name) const {
  return "state `" + std::string(type_name) + "` is not managed; command `" + std::string(command) + "` cannot run";
}

// ---------------------------------------------------------------- Router

struct Router::Impl {
  AppServices app;
  std::shared_ptr<StateRegistry> states;
  std::unordered_map<std::string, CommandSpec> commands;

  // Decodes the argument text and runs the body; every path answers.
  void run(const CommandSpec& spec, std::string_view args_json, Reply& reply) const {
    json args = json::parse(args_json, nullptr, /*allow_exceptions=*/false);
    if (args.is_discarded() || !args.is_object()) {
      reply.error("invalid args for command `" + spec.name + "`: expected a JSON object of arguments");
      return;
    }
    CommandContext context{app, *states, spec.name, ArgReader(spec.name, args)};
    try {
      spec.body(context, reply);
    } catch (const std::exception& e) {
      reply.error("command " + spec.name + " failed unexpectedly: " + e.what());
    } catch (...) {
      reply.error("command " + spec.name + " failed unexpectedly");
    }
  }
};

Router::Router(AppServices app, std::shared_ptr<StateRegistry> states, std::vector<CommandSpec> commands)
    : impl_(std::make_shared<Impl>()) {
  impl_->app = std::move(app);
  impl_->states = states ? std::move(states) : std::make_shared<StateRegistry>();
  for (CommandSpec& spec : commands) {
    std::string name = spec.name;
    impl_->commands.insert_or_assign(std::move(name), std::move(spec));
  }
}

Router::~Router() = default;

const AppServices& Router::app() const { return impl_->app; }
StateRegistry& Router::states() const { return *impl_->states; }

bool Router::dispatch(std::string_view name, std::string_view args_json, ReplySink sink) {
  auto it = impl_->commands.find(std::string(name));
  if (it == impl_->commands.end()) {
    Reply(std::string(name), std::move(sink)).error(unknown_command_text(name));
    return false;
  }
  const CommandSpec& spec = it->second;
  Reply reply(spec.name, std::move(sink));
  if (spec.runs == Runs::sync || !impl_->app.runtime) {
    impl_->run(spec, args_json, reply);
    return true;
  }
  // The task owns the whole call: the argument text, the reply and a handle
  // on the router's state, so the call completes even if the router object
  // itself is gone by then.
  impl_->app.runtime->post_task([impl = impl_, spec = &spec, args = std::string(args_json),
                                 reply = std::move(reply)]() mutable { impl->run(*spec, args, reply); });
  return true;
}

}  // namespace norvelta::app
