#pragma once
// The command router: the single handler of every command call that the
// page makes through the bridge. It knows the command table, decodes each
// call's arguments by exact key, injects the managed state the command
// needs, and answers every call exactly once: the synchronous commands
// before dispatch() returns, the others from a task of the async runtime.
//
// Nothing here knows about WebKit: the bridge hands in the name, the JSON
// text of the argument object and a callable that delivers the answer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace norvelta::base {
class Runtime;
}
namespace norvelta::platform {
class Opener;
}

namespace norvelta::app {

// The answer to one call: the result as JSON text, or the exact error text.
using CommandAnswer = Result<std::string>;
using ReplySink = std::move_only_function<void(CommandAnswer)>;

// The obligation to answer one call. Move-only; the first answer is
// delivered, later ones are ignored. A Reply destroyed without having
// answered (a task dropped by a stopping runtime, a body that lost it)
// answers "command <name> was not answered", so the page never waits for an
// answer that cannot come.
class Reply {
 public:
  Reply() = default;
  Reply(std::string command, ReplySink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Reply(Reply&& other) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // Whether this object still owes an answer.
  explicit operator bool() const { return static_cast<bool>(sink_); }
  const std::string& command() const { return command_; }

  void operator()(CommandAnswer answer);
  void error(std::string text) { (*this)(fail(std::move(text))); }
  // Serialises `value` (compact, strict UTF-8) and answers with it; a value
  // that cannot be written answers the serialiser's error instead.
  void value(const nlohmann::ordered_json& value);
  void null() { (*this)(CommandAnswer(std::string("null"))); }
  // Answers a body's outcome: the value as JSON or the error text unchanged.
  void result(const Result<nlohmann::ordered_json>& outcome);

 private:
  std::string command_;
  ReplySink sink_;
};

// The managed state objects, looked up by type, at most one per type. They
// live until the process ends; commands borrow shared handles for a call.
class StateRegistry {
 public:
  // Fails when an object of the type is already managed.
  template <class T>
  Status manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = objects_.try_emplace(std::type_index(typeid(T)), std::move(object));
    if (!inserted) return fail("state is already managed");
    return {};
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

// How a request to load a page in the main window ended.
enum class MainWindowLoad { started, no_main_window, invalid_url };

// What the commands receive as the running application (`app`).
struct AppServices {
  base::Runtime* runtime = nullptr;
  platform::Opener* opener = nullptr;
  // The home folder (HOME when set and not empty, else the user database);
  // nullopt makes the local commands answer "unknown path".
  std::function<std::optional<std::filesystem::path>()> home_folder;
  // Sends an event to the page: name and payload as JSON text. Callable
  // from any thread. May be empty (no page attached).
  std::function<void(std::string_view event, std::string payload_json)> emit;
  // Asks the application to end: the event loop stops on the main thread
  // and the program exits with status 0. Callable from any thread. May be
  // empty (no application, as in tests of the router alone).
  std::function<void()> quit;
  // Loads an address of the interface into the window "main" from the main
  // thread, callable from any thread; answers once the load has begun. May
  // be empty (no window).
  std::function<Result<MainWindowLoad>(std::string_view url)> load_main_window;
  // The sign-in service's port; nullopt: its fixed port. Tests give 0.
  std::optional<std::uint16_t> sign_in_port;
};

// Reads a call's arguments by exact, case-sensitive key. Keys the command
// does not ask for are ignored; an optional key may be missing or null. Every
// failure is the bridge's decoding error, which names the key and the
// command.
class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  // The value of a required key, for readers of their own (enumerations
  // whose record module owns the JSON reader).
  Result<const nlohmann::json*> required(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<std::string> text(std::string_view key) const;
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  Result<std::vector<std::string>> text_list(std::string_view key) const;
  Result<std::uint64_t> unsigned_integer(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_unsigned(std::string_view key) const;
  // One of `names` (case-sensitive); answers its index.
  Result<std::size_t> enumeration(std::string_view key, std::span<const std::string_view> names) const;

  std::string error(std::string_view key, std::string_view why) const;

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string command_;
  const nlohmann::json& args_;
};

// What a command body gets: the application, the managed state and its
// decoded-on-demand arguments.
struct CommandContext {
  const AppServices& app;
  const StateRegistry& states;
  std::string_view command;
  ArgReader args;

  // The managed object of type T, or the bridge's state error naming
  // `type_name` and the command.
  template <class T>
  Result<std::shared_ptr<T>> state(std::string_view type_name) const {
    if (auto object = states.template get<T>()) return object;
    return fail(state_error(type_name));
  }
  std::string state_error(std::string_view type_name) const;
};

// A command body: decodes what it needs from `context` and answers `reply`,
// at once or later from another thread (it may move the reply away). A body
// that throws is answered with an error by the router.
using CommandBody = std::function<void(const CommandContext& context, Reply& reply)>;

enum class Runs { sync, task };

struct CommandSpec {
  std::string name;
  Runs runs = Runs::task;
  CommandBody body;
};

class Router {
 public:
  Router(AppServices app, std::shared_ptr<StateRegistry> states, std::vector<CommandSpec> commands);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Handles one call. Known names: a synchronous command is answered before
  // this returns; any other is started on the task pool. An unknown name is
  // answered at once with "command <name> not found" and false is returned.
  bool dispatch(std::string_view name, std::string_view args_json, ReplySink sink);

  const AppServices& app() const;
  StateRegistry& states() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The bridge's own texts.
std::string unknown_command_text(std::string_view name);
std::string unanswered_text(std::string_view name);
// The answer of a command whose service this build does not include.
std::string not_available_text(std::string_view name);

}  // namespace norvelta::app
