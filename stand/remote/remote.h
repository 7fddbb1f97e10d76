#pragma once

// Remote assistance, the client side: a connection that the operator switches on and that only
// goes outward. The client enrols at the bridge service for a short code, then polls it every
// 2 s with the stand's state, recent events and window image (from the support recorder) and the
// results of handled commands; a reply may acknowledge results and carry new commands, which are
// validated, run at most once and handed to the window's desk one at a time. Everything the
// client does with the network happens on its own thread, "remote-support".
//
// What the client shows or records never holds a failure's own text, a URL, a header or a body:
// only a code, a fixed message, the failure's type and integer error numbers. The token of the
// bridge session is never logged, recorded or shown.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "stand/discharge/runtime.h"
#include "stand/net/http.h"
#include "stand/support/recorder.h"
#include "stand/util/clock.h"
#include "stand/util/threads.h"

namespace stand::remote {

// What the client sends and where it reads the stand's state: the support recorder's.
using support::Json;
using support::RemoteSnapshot;
using support::SupportRecorder;

using Seconds = std::chrono::duration<double>;

// The bridge service's HTTPS origin, a build setting (STAND_BRIDGE_URL); the environment
// variable of the same name replaces it for trials (`remote_options_from_environment`).
extern const std::string_view BRIDGE_URL;
constexpr std::size_t MAX_BODY = 2'000'000;           // bytes of a request body and of a reply, by default
constexpr Action ALWAYS_ALLOWED = Action::STOP;       // passes on live loads without the operator
constexpr std::chrono::seconds CONFIRM_SECONDS{180};  // the operator's time to answer a question
constexpr std::size_t PENDING_COMMANDS = 8;           // commands waiting for the desk
constexpr std::size_t COMMANDS_PER_REPLY = 8;         // entries of one reply looked at; more are ignored
constexpr std::size_t KEPT_RESULTS = 256;             // results not yet acknowledged by the bridge
constexpr std::size_t SEEN_IDS = 256;                 // ids of completed commands, against repeated deliveries
constexpr std::size_t MESSAGE_CHARACTERS = 300;       // of a result's message
constexpr std::size_t TOKEN_CHARACTERS = 128;         // most of a session, code or token
constexpr Seconds MAX_TTL{10};                        // a command's longest life
constexpr Seconds MAX_RETRY_DELAY{30};
constexpr std::chrono::seconds REQUEST_TIMEOUT{10};    // for connecting and for every read
constexpr std::chrono::seconds REQUEST_DEADLINE{120};  // a whole request, slow uplinks included

constexpr std::string_view STATUS_CONNECTING = "Підключення…";
constexpr std::string_view STATUS_WAITING = "Очікую підключення за кодом";
constexpr std::string_view STATUS_PAIRED = "Підключено до підтримки";
constexpr std::string_view STATUS_SWITCHED_OFF = "Доступ вимкнено";
constexpr std::string_view STATUS_FAULT = "Міст: внутрішня помилка (CLIENT). Передайте звіт діагностики підтримці.";
constexpr std::string_view COMMAND_EXPIRED = "command expired";

// "Orvalda/{version}", every request's User-Agent.
std::string user_agent();

// A reply as read: plain JSON, since the bridge's member order means nothing to the client and
// is never written back.
using Reply = nlohmann::json;

// A reply that is not the bounded JSON object expected.
class InvalidResponse : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// How one failure of the connection is reported, and whether it is worth another attempt.
struct ConnectionFailure {
  std::string code;     // "HTTP-503", "TLS-CERT", "TIMEOUT", "DNS", "NETWORK", "RESPONSE", "CLIENT"
  std::string message;  // for the operator
  bool retry = false;
};
ConnectionFailure connection_failure(const std::exception& failure);

// The integer numbers a failure carries, for the record: "errno", "winerror" and "verify_code",
// each only where known.
Json failure_numbers(const std::exception& failure);

// A command of the support engineer as validated: what to do, on which position, and the value
// of a setting.
struct RemoteCommand {
  Action action = Action::STOP;
  int position = 0;
  std::optional<double> value;  // only for the SET_ actions, within their limits

  bool operator==(const RemoteCommand&) const = default;
};

// The command of a command object ({"action", "position", "value"}); std::invalid_argument
// naming what is wrong otherwise.
RemoteCommand validate_command(const Json& command);
// The command object again, as the record keeps it.
Json json_of(const RemoteCommand& command);

constexpr std::string_view OPERATOR_CONFIRMS = "дію на приладах підтверджує оператор біля стенда";

// What the desk does with a command at this moment.
enum class Verdict {
  PASS,    // the command may act now
  ASK,     // only the operator at the stand may allow it
  REFUSE,  // the operator could not do it now either
};
struct DeskDecision {
  Verdict verdict = Verdict::REFUSE;
  std::string_view reason;  // empty for PASS
};
// The desk's rule: a command may do only what the operator could do at that moment, and on live
// loads only ALWAYS_ALLOWED passes without the operator's consent, asked before anything else.
DeskDecision desk_rule(const StandRuntime& runtime, const RemoteCommand& command, bool operator_confirmed);

// A command accepted from the bridge, waiting for the desk.
struct QueuedCommand {
  Json id;  // the bridge's, echoed back unchanged
  RemoteCommand command;
  SteadyTime expiry;
};

struct RemoteOptions {
  std::string endpoint{BRIDGE_URL};
  Seconds interval{2};            // between polls
  bool allow_local = false;       // admits plain http to 127.0.0.1 and localhost
  Seconds retry_base{5};          // the first back-off; it doubles up to MAX_RETRY_DELAY
  std::string mode = "hardware";  // or "simulation"
  SteadyClock clock = monotonic_clock();
  // Pauses between polls and before retries. Null: real waits that `close` ends at once; a test
  // passes one that lets its time pass without waiting.
  Sleeper sleeper;
  net::Timeouts timeouts{.connect = REQUEST_TIMEOUT, .read = REQUEST_TIMEOUT, .total = REQUEST_DEADLINE};
  std::size_t max_body = MAX_BODY;  // bytes of a request body and of a reply; tests of the bound use less
  std::optional<std::filesystem::path> extra_ca_file;  // an authority trusted besides the system's
};

// The options start-up gives the client for `mode`: the bridge BRIDGE_URL or, for trials
// against a local bridge, the one the environment variable STAND_BRIDGE_URL names (logged):
// https, or plain http to 127.0.0.1 or localhost. std::invalid_argument whose text begins with
// the variable's name for any other value.
RemoteOptions remote_options_from_environment(std::string mode);

class RemoteCore;

class RemoteClient {
 public:
  // Checks the endpoint and the mode (std::invalid_argument: "support endpoint must use HTTPS",
  // "invalid support endpoint", "unknown support mode"); does not connect yet.
  explicit RemoteClient(std::shared_ptr<SupportRecorder> recorder, RemoteOptions options = {});
  // Switches access off; the thread ends by itself.
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  // Starts the thread "remote-support": enrolment, then polls until closed or ended.
  void start();
  // One POST of `body` to the endpoint + `path`; the reply object.
  Reply request(std::string_view path, const Json& body);
  // GUI thread: the next command for the desk. An expired one is answered "command expired"
  // and none is returned for this call.
  std::optional<QueuedCommand> next_command();
  // GUI thread: the result of a command, sent with the next polls until acknowledged.
  void complete(const Json& id, bool ok, std::string_view message);
  // Switches access off at once, without waiting for the thread: a request under way runs to its
  // end, and the bridge is told of the close after it.
  void close();

  std::string status() const;
  std::string code() const;  // the pairing code; empty once paired or closed
  // Whether the thread still runs its body.
  bool running() const { return _thread && _thread->alive(); }

 private:
  std::shared_ptr<RemoteCore> _core;  // shared with the thread, which may outlive the client
  std::optional<NamedThread> _thread;
};

}  // namespace stand::remote
