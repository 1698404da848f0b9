// CommandSpec: the declaration of one command: its name, how it runs, its
// parameters in declared order and the handler that takes them out of a call
// and runs the command function. Each subsystem declares its table with
// command<&fn>(...) and hands it to the Dispatcher; specs are immutable once
// built and their handlers may run on any thread.
//
//   Result<Session> velmarr_status(const StatusRequest& request, VelmarrRuntime& runtime);
//   command<&velmarr_status>("velmarr_status", arg<StatusRequest>("request"), state<VelmarrRuntime>("runtime"))
//
// Where a command runs. A command whose work can wait on something outside
// (the network, ssh, a child process, disk beyond the workspace, a model)
// never runs on the main thread; its table says where it goes instead, by
// this rule:
//
//  - Its order matters to one resource (one vault's sync and saves, one
//    account's sign-in, sign-out and reconnect, one knowledge import): it
//    runs in that resource's lane, `on_lane("vault")`. A lane is a serial
//    queue with its own thread; lanes run side by side. Name lanes after
//    their resource (lanes.h), never after a kind of work.
//  - Its safety comes from the memory session lock, a SQLite transaction or
//    revision fencing: it shares no queue and runs on the blocking pool,
//    `on_blocking_pool` (a name that runs there already needs no option).
//  - Cancel and stop commands, status and read commands the interface polls,
//    and sign-out never share a lane with slow work: they go to the blocking
//    pool or to a lane whose every command is quick.
//
//   command<&save_memory_file>("save_memory_file", on_lane(lanes::VAULT), arg<MemoryFileSaveInput>("input"))
//   command<&read_agent_soul>("read_agent_soul", on_blocking_pool, arg<std::string>("agentId"))
//
// A command that waits on a child process or a network peer may take a
// `completion()` marker instead of returning its answer: the function gets
// the call's Completion, hands it to whatever sees the wait end and returns
// (void) at once; the answer reaches the page as an immediate one would.
//
//   void check(std::string id, Completion done);
//   command<&check>("check_account_connection", on_blocking_pool, arg<std::string>("id"), completion())
//
// The markers follow the function's parameters one for one: arg (required
// JSON argument), optional_arg (std::optional<T>), app (AppHandle& or
// std::shared_ptr<AppHandle>), state (T& or std::shared_ptr<T>) and
// completion (Completion, by value). The type
// in a marker may be left out; when given it must match the function's.
// A command function returns void, a value, or Result<value or void>; the
// value becomes JSON through to_json (an ordered_json to_json keeps the
// record's declaration order), and no value answers null.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "dispatcher/arguments.h"
#include "dispatcher/command_names.h"
#include "dispatcher/completion.h"
#include "dispatcher/lanes.h"
#include "dispatcher/record_codec.h"

namespace talix::dispatcher {

enum class ParamKind {
    json_argument,           // taken from the arguments under its key; must be present
    optional_json_argument,  // absent or null gives none
    app_handle,              // the call's application handle
    managed_state,           // a registered state found by type
    completion,              // the call's deferred answer
};

struct ParamSpec {
    ParamKind kind;
    // The JSON key (camelCase) or, for a state, the parameter name that error
    // texts show; "app" for the application handle.
    std::string key;
    // The registered type a managed state is looked up by; null otherwise.
    const std::type_info* state_type = nullptr;
    // Where a JSON argument carries bytes (is_byte_list): the argument
    // itself, or these members of its record. The call's text is read with
    // byte arrays there (argument_text.h).
    bool bytes = false;
    std::vector<std::string_view> byte_members = {};
};

// Takes the parameters and runs the command: the JSON answer, or the error
// sentence to reject with. May throw (a fault of the command); the dispatcher
// turns that into an error answer.
using CommandHandler = std::function<Result<json::Ordered>(const CallContext&)>;

struct CommandSpec {
    std::string name;
    ExecutionKind execution = ExecutionKind::main_thread;
    // The lane of a lane command; empty for every other kind.
    std::string lane;
    // The command answers through a Completion it takes (a completion()
    // marker) instead of its return value.
    bool deferred = false;
    std::vector<ParamSpec> parameters;
    CommandHandler handler;
};

// One subsystem's commands.
using CommandTable = std::vector<CommandSpec>;

// ------------------------------------------------------------ parameter markers

template <class T = void>
struct ArgParam {
    std::string key;
};
template <class T = void>
struct OptionalArgParam {
    std::string key;
};
struct AppParam {};
template <class T = void>
struct StateParam {
    std::string key;
};

template <class T = void>
ArgParam<T> arg(std::string key) {
    return {std::move(key)};
}
template <class T = void>
OptionalArgParam<T> optional_arg(std::string key) {
    return {std::move(key)};
}
inline AppParam app() { return {}; }
template <class T = void>
StateParam<T> state(std::string key) {
    return {std::move(key)};
}
struct CompletionParam {};
inline CompletionParam completion() { return {}; }

inline constexpr std::string_view APP_PARAMETER_NAME = "app";

// The option that puts a command in a named lane.
struct LaneOption {
    std::string_view lane;
};
constexpr LaneOption on_lane(std::string_view lane) { return {lane}; }

// The option that puts a main-thread name on the blocking pool.
struct BlockingPoolOption {};
inline constexpr BlockingPoolOption on_blocking_pool{};

namespace detail {

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Return = R;
    using Params = std::tuple<A...>;
    static constexpr std::size_t ARITY = sizeof...(A);
};
template <class R, class... A>
struct FnTraits<R (*)(A...) noexcept> : FnTraits<R (*)(A...)> {};

template <class T>
inline constexpr bool is_shared_ptr = false;
template <class T>
inline constexpr bool is_shared_ptr<std::shared_ptr<T>> = true;

template <class T>
inline constexpr bool is_expected = false;
template <class T, class E>
inline constexpr bool is_expected<std::expected<T, E>> = true;

// Passes a taken value on as the parameter type P asks: moved for a by-value
// or rvalue parameter, as an lvalue for a reference.
template <class P, class V>
decltype(auto) pass_as(V& value) {
    if constexpr (std::is_lvalue_reference_v<P>)
        return (value);
    else
        return std::move(value);
}

template <class Marker, class P>
struct Binder;

// A JSON argument's description, with where its type holds bytes.
template <class Value>
ParamSpec json_parameter(ParamKind kind, const std::string& key) {
    ParamSpec spec{kind, key, nullptr, false, {}};
    if constexpr (is_byte_list<Value>) {
        spec.bytes = true;
    } else if constexpr (DeclaredRecord<Value>) {
        for (const FieldRow& row : table_of<Value>().fields)
            if (row.bytes) spec.byte_members.push_back(row.key);
    }
    return spec;
}

template <class T, class P>
struct Binder<ArgParam<T>, P> {
    using Value = std::remove_cvref_t<P>;
    static_assert(std::is_void_v<T> || std::is_same_v<T, Value>,
                  "arg<T>: T differs from the command function's parameter type");
    static_assert(!is_optional<Value>, "declare an optional JSON argument with optional_arg");
    static_assert(!std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>,
                  "take a JSON argument by value or by const reference");

    static ParamSpec describe(const ArgParam<T>& marker) {
        return json_parameter<Value>(ParamKind::json_argument, marker.key);
    }
    static Result<Value> take(const ArgParam<T>& marker, const CallContext& call) {
        return take_required<Value>(call, marker.key);
    }
    static decltype(auto) pass(Value& value) { return pass_as<P>(value); }
};

template <class T, class P>
struct Binder<OptionalArgParam<T>, P> {
    using Value = std::remove_cvref_t<P>;
    static_assert(is_optional<Value>, "an optional_arg parameter must be a std::optional");
    using Inner = typename Value::value_type;
    static_assert(std::is_void_v<T> || std::is_same_v<T, Inner>,
                  "optional_arg<T>: T differs from the command function's std::optional<T> parameter");
    static_assert(!std::is_lvalue_reference_v<P> || std::is_const_v<std::remove_reference_t<P>>,
                  "take a JSON argument by value or by const reference");

    static ParamSpec describe(const OptionalArgParam<T>& marker) {
        return json_parameter<Inner>(ParamKind::optional_json_argument, marker.key);
    }
    static Result<Value> take(const OptionalArgParam<T>& marker, const CallContext& call) {
        return take_optional<Inner>(call, marker.key);
    }
    static decltype(auto) pass(Value& value) { return pass_as<P>(value); }
};

template <class P>
struct Binder<AppParam, P> {
    using Decayed = std::remove_cvref_t<P>;
    static constexpr bool BY_POINTER = std::is_same_v<Decayed, std::shared_ptr<AppHandle>>;
    static_assert(BY_POINTER || (std::is_same_v<Decayed, AppHandle> && std::is_lvalue_reference_v<P>),
                  "take the application handle as AppHandle& or std::shared_ptr<AppHandle>");
    using Value = std::shared_ptr<AppHandle>;

    static ParamSpec describe(const AppParam&) {
        return {ParamKind::app_handle, std::string(APP_PARAMETER_NAME), nullptr, false, {}};
    }
    static Result<Value> take(const AppParam&, const CallContext& call) { return take_app(call); }
    static decltype(auto) pass(Value& value) {
        if constexpr (BY_POINTER)
            return pass_as<P>(value);
        else
            return (*value);
    }
};

template <class P, bool = is_shared_ptr<std::remove_cvref_t<P>>>
struct StatePointee {
    using Type = typename std::remove_cvref_t<P>::element_type;
};
template <class P>
struct StatePointee<P, false> {
    using Type = std::remove_reference_t<P>;
};

template <class T, class P>
struct Binder<StateParam<T>, P> {
    static constexpr bool BY_POINTER = is_shared_ptr<std::remove_cvref_t<P>>;
    static_assert(BY_POINTER || std::is_lvalue_reference_v<P>,
                  "take a managed state by reference or as std::shared_ptr, never as a copy");
    using StateType = std::remove_cv_t<typename StatePointee<P>::Type>;
    static_assert(std::is_void_v<T> || std::is_same_v<T, StateType>,
                  "state<T>: T differs from the command function's state type");
    using Value = std::shared_ptr<StateType>;

    static ParamSpec describe(const StateParam<T>& marker) {
        return {ParamKind::managed_state, marker.key, &typeid(StateType), false, {}};
    }
    static Result<Value> take(const StateParam<T>& marker, const CallContext& call) {
        return take_state<StateType>(call, marker.key);
    }
    static decltype(auto) pass(Value& value) {
        if constexpr (BY_POINTER)
            return pass_as<P>(value);
        else
            return (*value);
    }
};

template <class P>
struct Binder<CompletionParam, P> {
    static_assert(std::is_same_v<std::remove_cvref_t<P>, Completion> && !std::is_lvalue_reference_v<P>,
                  "take the call's completion as Completion, by value");
    // The completion stays with the call until the function starts, so a
    // parameter refused after it is still answered through it.
    using Value = Completion*;

    static ParamSpec describe(const CompletionParam&) {
        return {ParamKind::completion, "completion", nullptr, false, {}};
    }
    static Result<Value> take(const CompletionParam&, const CallContext& call) {
        if (call.completion == nullptr) return fail(internal_failure_sentence(call.command));
        return call.completion;
    }
    static Completion pass(Value& value) { return std::move(*value); }
};

template <class Marker>
inline constexpr bool is_completion_marker = std::is_same_v<Marker, CompletionParam>;

template <auto Fn, class Markers, std::size_t I>
using BinderAt = Binder<std::tuple_element_t<I, Markers>,
                        std::tuple_element_t<I, typename FnTraits<decltype(Fn)>::Params>>;

// The JSON form of a command's result.
template <class V>
json::Ordered to_reply_value(V&& value) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<D, json::Ordered>) {
        return std::forward<V>(value);
    } else if constexpr (std::is_same_v<D, json::Value>) {
        return json::Ordered(value);
    } else if constexpr (is_optional<D>) {
        if (!value.has_value()) return json::Ordered(nullptr);
        return to_reply_value(*std::forward<V>(value));
    } else if constexpr (std::is_constructible_v<json::Ordered, V>) {
        return json::Ordered(std::forward<V>(value));
    } else {
        // A to_json written for the generic value: keys in byte order.
        return json::Ordered(json::Value(std::forward<V>(value)));
    }
}

template <auto Fn, class Markers, std::size_t... I>
Result<json::Ordered> invoke_bound(const Markers& markers, const CallContext& call, std::index_sequence<I...>) {
    using Return = typename FnTraits<decltype(Fn)>::Return;
    std::tuple<std::optional<typename BinderAt<Fn, Markers, I>::Value>...> values;
    std::string error;
    // Parameters are taken in declared order; the first failure ends the call
    // and later parameters are not looked at.
    [[maybe_unused]] auto take_one = [&]<std::size_t J>(std::integral_constant<std::size_t, J>) {
        auto taken = BinderAt<Fn, Markers, J>::take(std::get<J>(markers), call);
        if (!taken) {
            error = std::move(taken).error();
            return false;
        }
        std::get<J>(values).emplace(std::move(*taken));
        return true;
    };
    if (!(take_one(std::integral_constant<std::size_t, I>{}) && ...)) return fail(std::move(error));

    auto run = [&]() -> Return { return Fn(BinderAt<Fn, Markers, I>::pass(*std::get<I>(values))...); };
    if constexpr (std::is_void_v<Return>) {
        run();
        return json::Ordered(nullptr);
    } else if constexpr (is_expected<std::remove_cvref_t<Return>>) {
        static_assert(std::is_same_v<typename std::remove_cvref_t<Return>::error_type, std::string>,
                      "a command function fails with an error sentence (talix::Result)");
        auto result = run();
        if (!result) return fail(std::move(result).error());
        if constexpr (std::is_void_v<typename std::remove_cvref_t<Return>::value_type>)
            return json::Ordered(nullptr);
        else
            return to_reply_value(std::move(result).value());
    } else {
        return to_reply_value(run());
    }
}

template <auto Fn, class Markers, std::size_t... I>
CommandSpec make_spec(std::string_view name, std::index_sequence<I...>, Markers markers) {
    CommandSpec spec;
    spec.name = std::string(name);
    spec.execution = execution_kind_of(name);
    spec.deferred = (is_completion_marker<std::tuple_element_t<I, Markers>> || ...);
    static_assert(!(is_completion_marker<std::tuple_element_t<I, Markers>> || ...) ||
                      std::is_void_v<typename FnTraits<decltype(Fn)>::Return>,
                  "a command that takes its completion answers through it and returns void");
    spec.parameters = std::vector<ParamSpec>{BinderAt<Fn, Markers, I>::describe(std::get<I>(markers))...};
    spec.handler = [markers = std::move(markers)](const CallContext& call) {
        return invoke_bound<Fn>(markers, call, std::index_sequence<I...>{});
    };
    return spec;
}

}  // namespace detail

// Declares the command `name` run by the function Fn, with one marker per
// parameter of Fn in the same order. How it runs comes from
// execution_kind_of(name).
template <auto Fn, class... Params>
CommandSpec command(std::string_view name, Params... params) {
    static_assert(sizeof...(Params) == detail::FnTraits<decltype(Fn)>::ARITY,
                  "declare every parameter of the command function, in order");
    return detail::make_spec<Fn>(name, std::index_sequence_for<Params...>{},
                                 std::tuple<Params...>(std::move(params)...));
}

// As above, for a command that runs in the named lane.
template <auto Fn, class... Params>
CommandSpec command(std::string_view name, LaneOption option, Params... params) {
    CommandSpec spec = command<Fn>(name, std::move(params)...);
    spec.execution = ExecutionKind::lane;
    spec.lane = std::string(option.lane);
    return spec;
}

// As above, for a command that runs on the blocking pool.
template <auto Fn, class... Params>
CommandSpec command(std::string_view name, BlockingPoolOption, Params... params) {
    CommandSpec spec = command<Fn>(name, std::move(params)...);
    spec.execution = ExecutionKind::blocking_pool;
    return spec;
}

}  // namespace talix::dispatcher
