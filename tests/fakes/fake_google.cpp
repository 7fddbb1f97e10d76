/*
 * Plays Google's token endpoint and the Sheets calls on a local server, with failures a test can
 * arm beforehand. A client trades a signed assertion for a token at `/token` and then sends that
 * token with its sheet calls, which `dispatch` routes to the spreadsheet model. Server threads and
 * the test share one `State` under one lock, and its condition variable serves the held requests.
 * A sheet call passes the holds first, then the armed failures, then the token check, and reaches
 * the spreadsheets last.
 */
#include "fakes/fake_google.h"

#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>

#include "fakes/fake_sheets_model.h"
#include "fakes/local_server.h"
#include "fakes/test_pki.h"

namespace stand::testing {
namespace {

using fake_sheets::ApiRefusal;
using fake_sheets::Json;

constexpr const char* JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Compared with the scope claim as one string, so the order of the two scopes and the single space
// between them count.
constexpr const char* SCOPE = "https://www.googleapis.com/auth/spreadsheets https://www.googleapis.com/auth/drive.file";
constexpr std::int64_t TOKEN_LIFETIME = 3599;                   // s, as Google gives it
constexpr std::string_view SPREADSHEETS = "/v4/spreadsheets/";  // then the key, and the operation

// Turns "A%21B+C" into "A!B C". A "%" with fewer than two characters after it is kept as it
// stands.
std::string percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i] == '+' ? ' ' : text[i];
    }
  }
  return decoded;
}

// Pairs are split before they are decoded, so an encoded "&" or "=" stays inside its value. A pair
// without "=" is dropped, and of two equal names the later wins.
std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> fields;
  for (std::size_t start = 0; start <= body.size();) {
    // The last pair has no "&" after it, so the end is cut to the body's size. For "a=1&b=2" the
    // pairs end at 3 and 7, and the next start, 8, is past the size and ends the loop.
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string_view pair = std::string_view(body).substr(start, end - start);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos)
      fields[percent_decoded(pair.substr(0, equals))] = percent_decoded(pair.substr(equals + 1));
    start = end + 1;
  }
  return fields;
}

const char* status_word(int status) {
  switch (status) {
    case 400: return "INVALID_ARGUMENT";
    case 401: return "UNAUTHENTICATED";
    case 403: return "PERMISSION_DENIED";
    case 404: return "NOT_FOUND";
    case 429: return "RESOURCE_EXHAUSTED";
    case 503: return "UNAVAILABLE";
    default: return "INTERNAL";
  }
}

// Google's message for a refusal that a test asked for.
const char* message_of(int status) {
  switch (status) {
    case 403: return "The caller does not have permission";
    case 404: return "Requested entity was not found.";
    case 429: return "Quota exceeded.";
    case 503: return "The service is currently unavailable.";
    default: return "Internal error encountered.";
  }
}

void answer(httplib::Response& response, int status, const Json& document) {
  response.status = status;
  response.set_content(document.dump(), "application/json; charset=UTF-8");
}

// Builds the error envelope of the Sheets calls: 404 gives code 404 with status "NOT_FOUND".
// Refusals at `/token` have another shape, with `error` as a plain string, and do not go through
// here.
void refuse(httplib::Response& response, int status, const std::string& message) {
  answer(response, status, {{"error", {{"code", status}, {"message", message}, {"status", status_word(status)}}}});
}

// Checks RSA with SHA-256 over the encoded text "header.claims", not over the decoded JSON.
// OpenSSL returns 1 for a match and 0 or a negative number otherwise, hence the comparison with 1.
bool signature_holds(std::string_view signed_part, const std::string& signature) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const KeyPointer key = service_account_key();
  return EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
         EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) == 1;
}

// What Google checks of a service account's assertion; the claims, or the reason to refuse.
Json verified_claims(const std::string& assertion, const std::string& token_uri) {
  const std::size_t first = assertion.find('.');
  // For "aaa.bb.cc" the dots are at 3 and 6: the claims are the 2 characters from 4, and the
  // signed part is the first 6. With no dot at all, `first + 1` wraps to 0 and the second search
  // fails as well.
  const std::size_t second = assertion.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) throw std::invalid_argument("not a JWT");
  const Json header = Json::parse(base64url_decode(assertion.substr(0, first)));
  const Json claims = Json::parse(base64url_decode(assertion.substr(first + 1, second - first - 1)));
  // An absent member reads as "" and is refused. JSON of the wrong type throws instead, which
  // `token` turns into the same kind of refusal.
  if (header.value("alg", "") != "RS256" || header.value("kid", "") != FakeGoogle::PRIVATE_KEY_ID)
    throw std::invalid_argument("wrong alg or kid");
  if (!signature_holds(std::string_view(assertion).substr(0, second), base64url_decode(assertion.substr(second + 1))))
    throw std::invalid_argument("Invalid JWT Signature.");
  // This is the real wall clock, so an assertion dated by a test clock is judged against the
  // actual time.
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::int64_t issued = claims.value("iat", std::int64_t{0});
  const std::int64_t expires = claims.value("exp", std::int64_t{0});
  if (claims.value("iss", "") != FakeGoogle::CLIENT_EMAIL) throw std::invalid_argument("wrong iss");
  if (claims.value("aud", "") != token_uri) throw std::invalid_argument("wrong aud");
  if (claims.value("scope", "") != SCOPE) throw std::invalid_argument("wrong scope");
  // An issue time up to 60 s ahead is allowed for clock differences, and a lifetime of exactly
  // 3600 s passes while 3601 does not. An absent `exp` counts as 0 and so as expired; an absent
  // `iat` makes the lifetime far too long.
  if (issued > now + 60 || expires <= now || expires - issued > 3600)
    throw std::invalid_argument("Invalid JWT: Token must be a short-lived token (60 minutes)");
  return claims;
}

void require_input(const std::string& option) {
  if (option != "RAW" && option != "USER_ENTERED") throw ApiRefusal(400, "Invalid valueInputOption: " + option);
}

}  // namespace

// Held through a shared pointer by the fake and by its request handlers. The private methods that
// take a `guard` expect it to hold `lock` and may let go of it while they wait.
struct FakeGoogle::State {
  mutable std::mutex lock;  // guards everything below
  std::condition_variable changed;
  std::string token_uri;
  std::map<std::string, fake_sheets::Spreadsheet> spreadsheets;
  // Tokens stay valid together and do not expire by themselves: the lifetime is merely reported,
  // and `revoke_tokens` is what ends them.
  std::set<std::string> tokens;
  // Numbers the tokens. Neither revoking nor resetting the counts sets it back, so a revoked
  // token's text is not issued again.
  int issued = 0;
  FakeCounts counts;
  std::string last_value_input;
  Json last_claims;

  int fail_status = 0;
  int fail_times = 0;
  int refuse_token_status = 0;
  // Three steps of one hold: `hang_next` arms it, `hanging` says a request is being held, and
  // `released` lets that request go.
  bool hang_next = false;
  bool hanging = false;
  bool released = false;
  bool stopping = false;
  bool drop_batch_reply = false;
  // Holds a value while a replacement is pending; the flag after it tells whether the write still
  // takes place.
  std::optional<Json> replaced_batch_reply;
  bool replaced_reply_applies = false;
  // How many reads are still to arrive before the held ones go on; 0 means that reads are not
  // held.
  int reads_to_gather = 0;

  void token(const httplib::Request& request, httplib::Response& response);
  void sheets_call(const httplib::Request& request, httplib::Response& response);
  void wait_while_hanging(std::unique_lock<std::mutex>& guard);
  void gather(std::unique_lock<std::mutex>& guard);
  Json dispatch(const std::string& method, const std::string& path, const httplib::Request& request,
                httplib::Response& response);
  Json values_batch_update(fake_sheets::Spreadsheet& spreadsheet, const httplib::Request& request,
                           httplib::Response& response);
  Json values_call(const std::string& method, std::string range, fake_sheets::Spreadsheet& spreadsheet,
                   const httplib::Request& request);
};

void FakeGoogle::State::token(const httplib::Request& request, httplib::Response& response) {
  std::lock_guard guard(lock);
  // Counted before any check, so refused token requests count too.
  ++counts.token;
  if (refuse_token_status != 0) {
    // The exchange clears the status, so one request is refused and the next is checked normally.
    // The assertion is not looked at, and `last_claims` keeps its earlier value.
    answer(response, std::exchange(refuse_token_status, 0),
           {{"error", "invalid_grant"}, {"error_description", "refused by the test"}});
    return;
  }
  const auto fields = form_fields(request.body);
  try {
    if (!fields.contains("grant_type") || fields.at("grant_type") != JWT_BEARER)
      throw std::invalid_argument("unsupported grant_type");
    // Assigned only when the checks pass, because a refusal leaves by exception. An absent
    // assertion becomes "" and fails as not being a JWT.
    last_claims = verified_claims(fields.contains("assertion") ? fields.at("assertion") : "", token_uri);
  } catch (const std::exception& refusal) {
    answer(response, 400, {{"error", "invalid_grant"}, {"error_description", refusal.what()}});
    return;
  }
  const std::string token = "ya29.fake-token-" + std::to_string(++issued);
  tokens.insert(token);
  answer(response, 200, {{"access_token", token}, {"expires_in", TOKEN_LIFETIME}, {"token_type", "Bearer"}});
}

void FakeGoogle::State::wait_while_hanging(std::unique_lock<std::mutex>& guard) {
  if (!hang_next) return;
  // Disarmed before the wait, since the wait gives up the lock and other sheet calls would
  // otherwise be caught as well.
  hang_next = false;
  hanging = true;
  changed.notify_all();
  // No time limit applies here: the request stays until `release` or the destructor lets it go.
  changed.wait(guard, [this] { return released || stopping; });
  hanging = false;
  // Used up by this request, so that the next hold does not end at once.
  released = false;
}

// Holds a read until all the reads to gather have arrived, never longer than GATHER_LIMIT.
void FakeGoogle::State::gather(std::unique_lock<std::mutex>& guard) {
  if (reads_to_gather == 0) return;
  // With 2 to gather, the first read leaves 1 and waits with the lock given up; the second leaves
  // 0, wakes the first and does not wait. Both have then arrived before either is answered.
  --reads_to_gather;
  changed.notify_all();
  // When the time runs out the count is dropped to 0, so that later reads are not held for ones
  // that never came.
  if (!changed.wait_for(guard, GATHER_LIMIT, [this] { return reads_to_gather == 0 || stopping; })) reads_to_gather = 0;
}

void FakeGoogle::State::sheets_call(const httplib::Request& request, httplib::Response& response) {
  std::unique_lock guard(lock);
  // The raw target is used because the library's `path` is already decoded, and `dispatch` needs
  // the range still encoded.
  const std::string path = request.target.substr(0, request.target.find('?'));
  wait_while_hanging(guard);
  // True for "/v4/spreadsheets/KEY" and false for "/v4/spreadsheets/KEY/values/A1", so that reads
  // of cell ranges are not gathered.
  const bool whole_spreadsheet = path.find_first_of("/:", SPREADSHEETS.size()) == std::string::npos;
  if (request.method == "GET" && whole_spreadsheet) gather(guard);
  // Checked after the holds, so a request woken by the destructor gets its refusal without
  // touching a spreadsheet.
  if (stopping) return refuse(response, 503, "The service is unavailable.");
  try {
    // Comes before the token check and the dispatch: an armed failure hits even a call with a bad
    // token, changes no cells and is not seen in the operation counts.
    if (fail_times > 0) {
      --fail_times;
      throw ApiRefusal(fail_status, message_of(fail_status));
    }
    const std::string bearer = request.get_header_value("Authorization");
    if (!bearer.starts_with("Bearer ") || !tokens.contains(bearer.substr(7)))
      throw ApiRefusal(401, "Request had invalid authentication credentials.");
    const Json reply = dispatch(request.method, path, request, response);
    // A null reply means that the callee has already set up the response itself, as for a dropped
    // batch reply.
    if (!reply.is_null()) answer(response, 200, reply);
  } catch (const ApiRefusal& refusal) {
    refuse(response, refusal.status, refusal.what());
  } catch (const Json::exception& error) {
    refuse(response, 400, std::string("Invalid JSON payload received. ") + error.what());
  }
}

// `path` is raw: the range in it is still percent-encoded, so its ":" and "/" cannot be
// mistaken for the separators of the address.
Json FakeGoogle::State::dispatch(const std::string& method, const std::string& path, const httplib::Request& request,
                                 httplib::Response& response) {
  const std::string rest = path.substr(SPREADSHEETS.size());
  // "KEY/values/A1%3AB2" splits into "KEY" and "/values/A1%3AB2", and "KEY:batchUpdate" into "KEY"
  // and ":batchUpdate". With no separator the operation is empty, which means the whole
  // spreadsheet.
  const std::size_t split = std::min(rest.find_first_of("/:"), rest.size());
  const auto found = spreadsheets.find(rest.substr(0, split));
  if (found == spreadsheets.end()) throw ApiRefusal(404, "Requested entity was not found.");
  fake_sheets::Spreadsheet& spreadsheet = found->second;
  const std::string operation = rest.substr(split);

  if (operation.empty() && method == "GET") {
    ++counts.spreadsheet_get;
    return fake_sheets::spreadsheet_document(spreadsheet);
  }
  if (operation == ":batchUpdate" && method == "POST") {
    // As with the other operations, counted before the work, so a call that is then refused for
    // its contents still counts.
    ++counts.batch_update;
    return {{"spreadsheetId", spreadsheet.key},
            {"replies", fake_sheets::apply_requests(spreadsheet, Json::parse(request.body).value("requests", Json()))}};
  }
  if (operation == "/values:batchUpdate" && method == "POST") {
    ++counts.values_batch_update;
    return values_batch_update(spreadsheet, request, response);
  }
  constexpr std::string_view VALUES = "/values/";
  if (operation.starts_with(VALUES)) return values_call(method, operation.substr(VALUES.size()), spreadsheet, request);
  throw ApiRefusal(404, "Method not found.");
}

Json FakeGoogle::State::values_batch_update(fake_sheets::Spreadsheet& spreadsheet, const httplib::Request& request,
                                            httplib::Response& response) {
  const Json document = Json::parse(request.body);
  // Noted before it is checked, so a test can also see an option that was refused.
  last_value_input = document.value("valueInputOption", "");
  require_input(last_value_input);
  // Taken after the option check, so a call with a bad option leaves the replacement armed for the
  // next one.
  const std::optional<Json> replaced = std::exchange(replaced_batch_reply, std::nullopt);
  if (replaced && !replaced_reply_applies) return *replaced;
  // The ranges are written to a copy. If one of them throws, the copy is discarded and the
  // spreadsheet keeps its earlier cells.
  fake_sheets::Spreadsheet updated = spreadsheet;  // all ranges or none
  Json responses = Json::array();
  for (const Json& data : document.value("data", Json::array()))
    responses.push_back(fake_sheets::write_values(updated, data.at("range"), data.value("values", Json::array())));
  spreadsheet = std::move(updated);
  if (replaced) return *replaced;
  const Json reply = fake_sheets::values_batch_reply(spreadsheet, responses);
  // A replaced reply returns before this line and leaves an armed drop for a later call.
  if (!std::exchange(drop_batch_reply, false)) return reply;
  // The values stay written; the reply announces its length and then stops.
  response.set_content_provider(reply.dump().size(), "application/json",
                                [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  // The null tells `sheets_call` not to set an answer over the cut-off one. The client sees a
  // failed call although its values are stored.
  return nullptr;
}

// values.get, values.update and values.append of one range.
Json FakeGoogle::State::values_call(const std::string& method, std::string range, fake_sheets::Spreadsheet& spreadsheet,
                                    const httplib::Request& request) {
  constexpr std::string_view APPEND = ":append";
  // The suffix is looked for in the raw text and cut off before decoding: "A1%3AC1:append" becomes
  // "A1%3AC1" and then "A1:C1".
  const bool append = range.ends_with(APPEND);
  if (append) range.resize(range.size() - APPEND.size());
  range = percent_decoded(range);
  // Set on reads too, so a read without the parameter leaves it empty.
  last_value_input = request.has_param("valueInputOption") ? request.get_param_value("valueInputOption") : "";
  // Parsed when called, not here: a GET has no body, and parsing an empty one would throw.
  const auto values = [&] { return Json::parse(request.body).value("values", Json::array()); };
  if (append && method == "POST") {
    ++counts.values_append;
    require_input(last_value_input);
    const bool insert = request.get_param_value("insertDataOption") == "INSERT_ROWS";
    return fake_sheets::append_values(spreadsheet, range, values(), insert);
  }
  if (!append && method == "GET") {
    ++counts.values_get;
    return fake_sheets::read_values(spreadsheet, range);
  }
  if (!append && method == "PUT") {
    ++counts.values_update;
    require_input(last_value_input);
    Json reply = fake_sheets::write_values(spreadsheet, range, values());
    reply["spreadsheetId"] = spreadsheet.key;
    return reply;
  }
  throw ApiRefusal(404, "Method not found.");
}

FakeGoogle::FakeGoogle() : _state(std::make_shared<State>()), _local(std::make_unique<LocalServer>()) {
  // Set before the server starts, because `token` compares the assertion's audience with it. It
  // does not change afterwards, which is why `token_uri()` reads it without the lock.
  _state->token_uri = api_root() + "/token";
  add_spreadsheet(SPREADSHEET_KEY);
  auto& server = _local->server();
  // The handlers hold their own share of the state, so it lives as long as they do.
  server.Post("/token", [state = _state](const httplib::Request& request, httplib::Response& response) {
    state->token(request, response);
  });
  const auto sheets = [state = _state](const httplib::Request& request, httplib::Response& response) {
    state->sheets_call(request, response);
  };
  server.Get("/v4/spreadsheets/.*", sheets);
  server.Post("/v4/spreadsheets/.*", sheets);
  server.Put("/v4/spreadsheets/.*", sheets);
  _local->start();
}

FakeGoogle::~FakeGoogle() {
  {
    std::lock_guard guard(_state->lock);
    // Held requests must be woken before the server stops, or their handlers would go on waiting.
    // The lock is given up first because those handlers need it to finish.
    _state->stopping = true;
    _state->changed.notify_all();
  }
  _local->stop();
}

std::string FakeGoogle::api_root() const { return _local->origin(); }
std::string FakeGoogle::token_uri() const { return _state->token_uri; }

// Shaped like a service account's key file, but its `token_uri` is this server's own, so a client
// that follows the file asks here for its token.
nlohmann::ordered_json FakeGoogle::key_document() const {
  return {{"type", "service_account"},
          {"project_id", "stand-test"},
          {"private_key_id", PRIVATE_KEY_ID},
          {"private_key", service_account_key_pem()},
          {"client_email", CLIENT_EMAIL},
          {"client_id", "101234567890123456789"},
          {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
          {"token_uri", token_uri()},
          {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
          {"client_x509_cert_url", "https://www.googleapis.com/robot/v1/metadata/x509/stand-uploader"},
          {"universe_domain", "googleapis.com"}};
}

void FakeGoogle::write_key_file(const std::filesystem::path& file) const {
  std::ofstream(file, std::ios::binary) << key_document().dump(2);
}

// An existing key is emptied back to the one first sheet, with id 0.
void FakeGoogle::add_spreadsheet(const std::string& key) {
  std::lock_guard guard(_state->lock);
  auto& spreadsheet = _state->spreadsheets[key];
  spreadsheet.key = key;
  spreadsheet.sheets = {FakeSheet{.sheet_id = 0, .title = FIRST_SHEET}};
}

std::int64_t FakeGoogle::add_sheet(const std::string& title, std::int64_t rows, std::int64_t columns,
                                   const std::string& key) {
  std::lock_guard guard(_state->lock);
  auto& spreadsheet = _state->spreadsheets.at(key);
  // Ids count up within one spreadsheet and are not reused here. An unknown key has already thrown
  // at the lookup above.
  const std::int64_t id = spreadsheet.next_sheet_id++;
  spreadsheet.sheets.push_back(FakeSheet{.sheet_id = id, .title = title, .row_count = rows, .column_count = columns});
  return id;
}

bool FakeGoogle::has_sheet(const std::string& title, const std::string& key) const {
  std::lock_guard guard(_state->lock);
  const auto& sheets = _state->spreadsheets.at(key).sheets;
  return std::ranges::any_of(sheets, [&](const FakeSheet& sheet) { return sheet.title == title; });
}

// Returns a copy made under the lock, so a test can look through it while requests go on changing
// the original.
FakeSheet FakeGoogle::sheet(const std::string& title, const std::string& key) const {
  std::lock_guard guard(_state->lock);
  return _state->spreadsheets.at(key).sheet_titled(title);
}

// `change` runs with the lock held: it must not call this object's locking methods, nor keep the
// reference after it returns.
void FakeGoogle::edit_sheet(const std::string& title, const std::function<void(FakeSheet&)>& change,
                            const std::string& key) {
  std::lock_guard guard(_state->lock);
  change(_state->spreadsheets.at(key).sheet_titled(title));
}

std::string FakeGoogle::last_value_input() const {
  std::lock_guard guard(_state->lock);
  return _state->last_value_input;
}

nlohmann::json FakeGoogle::last_claims() const {
  std::lock_guard guard(_state->lock);
  return _state->last_claims;
}

// Replaces any failures still pending rather than adding to them; 0 times cancels them. Token
// requests are not affected.
void FakeGoogle::fail_next(int status, int times) {
  std::lock_guard guard(_state->lock);
  _state->fail_status = status;
  _state->fail_times = times;
}

void FakeGoogle::refuse_next_token(int status) {
  std::lock_guard guard(_state->lock);
  _state->refuse_token_status = status;
}

void FakeGoogle::revoke_tokens() {
  std::lock_guard guard(_state->lock);
  _state->tokens.clear();
}

void FakeGoogle::hang_next() {
  std::lock_guard guard(_state->lock);
  _state->hang_next = true;
}

bool FakeGoogle::wait_until_hanging(std::chrono::milliseconds deadline) {
  std::unique_lock guard(_state->lock);
  // The condition is tested before sleeping, so a request already held returns true at once. False
  // means that none was held by the deadline.
  return _state->changed.wait_for(guard, deadline, [this] { return _state->hanging; });
}

void FakeGoogle::release() {
  std::lock_guard guard(_state->lock);
  _state->hang_next = false;
  // Set only while a request is held; a flag left over would let the next hold through at once. A
  // hold that was armed but not yet met is cancelled by the line above.
  if (_state->hanging) _state->released = true;
  _state->changed.notify_all();
}

void FakeGoogle::drop_next_batch_reply() {
  std::lock_guard guard(_state->lock);
  _state->drop_batch_reply = true;
}

void FakeGoogle::replace_next_batch_reply(nlohmann::json reply, bool apply) {
  std::lock_guard guard(_state->lock);
  _state->replaced_batch_reply = std::move(reply);
  // With `apply` false the client gets the given reply and no cells change; with true the values
  // are written and just the reply differs.
  _state->replaced_reply_applies = apply;
}

void FakeGoogle::gather_next_reads(int count) {
  std::lock_guard guard(_state->lock);
  _state->reads_to_gather = count;
}

FakeCounts FakeGoogle::counts() const {
  std::lock_guard guard(_state->lock);
  return _state->counts;
}

void FakeGoogle::reset_counts() {
  std::lock_guard guard(_state->lock);
  _state->counts = {};
}

}  // namespace stand::testing
