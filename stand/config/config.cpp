/*
 * Reads, checks and writes the stand's JSON configuration and answers questions about it.
 * `Config::load` hands the file to `Reader`, which refuses unknown keys and wrong types by name;
 * `validate` then tests the polling interval and looks for repeated numbers and serials. A missing
 * file is created with defaults instead. Saving goes the other way: `Config::text` builds the
 * document in a fixed key order, and the file is written atomically. The path kept from loading or
 * saving is the base for relative file names. `Grading` sorts cells by values rounded to whole
 * steps.
 */
#include "stand/config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "stand/util/files.h"
#include "stand/util/json_read.h"
#include "stand/util/json_text.h"
#include "stand/util/logging.h"
#include "stand/util/text.h"

namespace stand {
namespace {

using Json = nlohmann::ordered_json;  // the file as written, keys in a fixed order
using Document = nlohmann::json;      // the file as read, with the depth limit of outside text

// Each key that `Config::text` writes must stand here too, or the next load would refuse the
// program's own file for an unknown key. The same holds for the lists below and the functions that
// write their sections.
constexpr std::array CONFIG_KEYS = {
    "stand",        "operator", "poll_seconds", "credentials_file", "spreadsheet",     "worksheet", "database",
    "lab_database", "grades",   "reject_grade", "calibration",      "min_start_volts", "positions"};
constexpr std::array POSITION_KEYS = {"number", "serial", "current", "cutoff", "expected_ah"};
constexpr std::array CALIBRATION_KEYS = {"loads", "positions"};
constexpr std::array LOAD_CALIBRATION_KEYS = {"volts_gain", "volts_offset", "amps_gain", "date"};
constexpr std::array WIRING_KEYS = {"wiring_mohm", "date"};
constexpr std::array GRADE_KEYS = {"name", "min_ah", "max_mohm"};
constexpr std::array LAB_KEYS = {"host", "port", "dbname", "user", "password_file", "sslmode", "schema", "sslrootcert"};
constexpr std::array SSL_MODES = {"verify-full", "verify-ca", "require", "disable"};
constexpr std::size_t IDENTIFIER_LIMIT = 63;  // PostgreSQL's longest name, in bytes

constexpr const char* POLL_RULE = "інтервал опитування: 0,1..2 секунди";
constexpr const char* NUMBER_RULE = "повторюються номери позицій";
constexpr const char* SERIAL_RULE = "один серійний номер привʼязаний до кількох позицій";

using strings::utf8;

// JSON has no form for NaN or infinity, and a number too large for a double is no set-point.
std::string not_finite(const std::string& key, std::string_view found) {
  return fmt::format("ключ \"{}\" має бути скінченним числом: {}", key, found);
}

// The library's text of a failure without its "[json.exception.parse_error.101] " prefix.
std::string_view untagged(const Document::exception& error) {
  // The view points into the exception's own text, so it may be used only while `error` lives. A
  // text without the tag comes back whole.
  const std::string_view what = error.what();
  const auto tag_end = what.find("] ");
  return tag_end == what.npos ? what : what.substr(tag_end + 2);
}

// Where the parser stands in the document, named as the refusals name keys
// ("positions[0].current"): the parser itself refuses a number too large for a double before
// any value reaches the reader, and the operator needs to know which one.
class DocumentPath {
 public:
  // Called by the parser at each event. An opening bracket pushes a frame and a closing one pops
  // it, so the frames are the containers still open at that moment.
  bool follow(Document::parse_event_t event, const Document& parsed) {
    using Event = Document::parse_event_t;
    switch (event) {
      case Event::object_start: _frames.push_back({}); break;
      case Event::array_start: _frames.push_back({.array = true}); break;
      case Event::key: _frames.back().key = parsed.get<std::string>(); break;
      case Event::object_end:
      // Falls through on purpose: once its own frame is gone, the finished container counts as one
      // element of the array around it. After the first object of "positions" closes, the index
      // there goes from 0 to 1, and a bad number in the next object is named
      // "positions[1].current".
      case Event::array_end: _frames.pop_back(); [[fallthrough]];
      case Event::value:
        if (!_frames.empty() && _frames.back().array) ++_frames.back().index;
        break;
    }
    return true;  // keep everything
  }

  std::string text() const {
    std::string path;
    // Joins the open frames from the outside in. The dot is left out before the first name, and an
    // index follows its array's name directly.
    for (const Frame& frame : _frames) {
      if (frame.array)
        path += fmt::format("[{}]", frame.index);
      else
        path += (path.empty() ? "" : ".") + frame.key;
    }
    return path;
  }

 private:
  struct Frame {
    bool array = false;
    std::size_t index = 0;  // of the element being read
    std::string key;        // of the member being read
  };
  std::vector<Frame> _frames;
};

// A name that PostgreSQL takes as it is, without quotes and without folding its case.
bool plain_identifier(std::string_view name) {
  // The empty test must come first, since name[0] is read after it. The length is in bytes: 63
  // pass, 64 do not. "lab_2" is accepted; "Lab", "2lab" and "lab-2" are refused.
  if (name.empty() || name.size() > IDENTIFIER_LIMIT || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// Refuses a number that JSON cannot hold, at `key` of the configuration.
double finite(double value, const std::string& key) {
  if (!std::isfinite(value)) throw std::invalid_argument(not_finite(key, fmt::format("{}", value)));
  return value;
}

// Reads one configuration file; every refusal names the file and the key at fault.
class Reader {
 public:
  explicit Reader(const std::filesystem::path& file) : _file(file) {}

  // Each absent key leaves its field at the default of `Config`. Keys are read in the order below,
  // so with several mistakes the first one met is reported. Repeated position numbers and serials
  // pass here and are left to `validate`.
  Config read() const {
    const Document document = parse(files::read_all(_file));
    // Text such as "[]" or "5" is correct JSON and gets through the parser, so the top level is
    // tested on its own.
    if (!document.is_object()) refuse("має містити обʼєкт JSON");
    refuse_unknown(document, CONFIG_KEYS, "");
    Config config;
    if (document.contains("positions")) config.positions = positions(document["positions"]);
    if (document.contains("grades")) config.grading.grades = grades(document["grades"]);
    text(document, "reject_grade", config.grading.reject);
    if (document.contains("calibration")) config.calibration = calibration(document["calibration"]);
    if (document.contains("min_start_volts")) config.min_start_volts = volts(document, "min_start_volts");
    text(document, "stand", config.stand);
    text(document, "operator", config.operator_);
    real(document, "poll_seconds", config.poll_seconds);
    text(document, "credentials_file", config.credentials_file);
    text(document, "spreadsheet", config.spreadsheet);
    text(document, "worksheet", config.worksheet);
    text(document, "database", config.database);
    if (document.contains("lab_database")) {
      // A mistake here stops only the lab upload: the stand still discharges and keeps its queue.
      try {
        // When this throws, nothing is assigned: `lab_database` stays unset and the error is
        // filled in its place. `build_syncers` chooses between the real sink and the refusing one
        // by these two fields.
        config.lab_database = lab_database(document["lab_database"]);
      } catch (const std::invalid_argument& refusal) {
        config.lab_database_error = refusal.what();
        // Kept so that a later save writes the section back instead of dropping what the operator
        // typed. Its keys come back in alphabetical order, because `Document` sorts them.
        config.lab_database_as_read = document["lab_database"].dump();
      }
    }
    return config;
  }

 private:
  // Throws std::invalid_argument, the type that `read` catches around the lab section; another
  // type would let a mistake there stop the whole load.
  [[noreturn]] void refuse(const std::string& what) const {
    throw std::invalid_argument(fmt::format("{}: {}", utf8(_file), what));
  }
  [[noreturn]] void refuse_type(const std::string& key, const char* kind) const {
    refuse(fmt::format("ключ \"{}\" має бути {}", key, kind));
  }

  Document parse(const std::string& content) const {
    // Declared outside the try block because a handler reads it after the parser has stopped. The
    // frames are then still those that were open at the number that failed.
    DocumentPath path;
    try {
      return json_read::parse(
          content, [&](int, Document::parse_event_t event, Document& parsed) { return path.follow(event, parsed); });
    } catch (const Document::out_of_range& error) {
      refuse(not_finite(path.text(), untagged(error)));  // the only one the parser raises: a number overflow
    } catch (const Document::parse_error& error) {
      const json_read::ParseFault fault = json_read::describe(content, error);
      refuse(fmt::format("не є правильним JSON: рядок {}, стовпчик {}: {}", fault.line, fault.column, fault.words));
    } catch (const Document::exception& error) {
      // Must stay last: the two types caught above derive from this one, and their own texts would
      // not be reached behind it.
      refuse(fmt::format("не є правильним JSON: {}", untagged(error)));
    }
  }

  // Refusing is what reveals a misspelt key: "curent" in a position would otherwise be passed over
  // and the default current used without a word. `prefix` carries the place, giving
  // "positions[0].curent".
  template <std::size_t N>
  void refuse_unknown(const Document& object, const std::array<const char*, N>& known,
                      const std::string& prefix) const {
    for (const auto& [key, value] : object.items()) {
      if (std::find(known.begin(), known.end(), key) == known.end())
        refuse(fmt::format("невідомий ключ \"{}{}\"", prefix, key));
    }
  }

  void text(const Document& object, const char* key, std::string& field, const std::string& prefix = "") const {
    // Only an absent key keeps the default. A key set to null is present and no string, so it is
    // refused.
    if (!object.contains(key)) return;
    const Document& value = object[key];
    if (!value.is_string()) refuse_type(prefix + key, "текстом");
    field = value.get<std::string>();
  }

  // A JSON integer is as good as a real here.
  void real(const Document& object, const char* key, double& field, const std::string& prefix = "") const {
    if (!object.contains(key)) return;
    const Document& value = object[key];
    if (!value.is_number()) refuse_type(prefix + key, "числом");
    field = value.get<double>();
  }

  void integer(const Document& object, const char* key, int& field, const std::string& prefix) const {
    // The caller must know that the key is there: `operator[]` on a const object requires it, and
    // unlike `text` and `real` this method does not test for it.
    const Document& value = object[key];
    // The range is tested in 64 bits before the value is narrowed, so 3000000000 is refused and
    // not wrapped to a negative int. Unsigned comes first because the library counts such a number
    // as an integer too. A number written 5.0 is a real, and is refused.
    const bool fits = value.is_number_unsigned()  ? value.get<std::uint64_t>() <= std::numeric_limits<int>::max()
                      : value.is_number_integer() ? value.get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                                        value.get<std::int64_t>() <= std::numeric_limits<int>::max()
                                                  : false;
    if (!fits) refuse_type(prefix + key, "цілим числом");
    field = value.get<int>();
  }

  std::vector<std::shared_ptr<Position>> positions(const Document& list) const {
    if (!list.is_array()) refuse_type("positions", "списком");
    std::vector<std::shared_ptr<Position>> result;
    // The index goes into `where`, because a position's own number may be the very thing that is
    // missing or wrong.
    for (std::size_t i = 0; i < list.size(); ++i) result.push_back(position(list[i], fmt::format("positions[{}]", i)));
    return result;
  }

  std::vector<Grade> grades(const Document& list) const {
    if (!list.is_array()) refuse_type("grades", "списком");
    std::vector<Grade> result;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string where = fmt::format("grades[{}]", i);
      Grade read = grade(list[i], where);
      // Names must be unique because a cell's grade is passed on as its name, and `index_of` finds
      // the first grade with that name.
      const bool repeated =
          std::any_of(result.begin(), result.end(), [&](const Grade& g) { return g.name == read.name; });
      if (repeated) refuse(fmt::format("ключ \"{}.name\": група \"{}\" вже є вище у списку", where, read.name));
      result.push_back(std::move(read));
    }
    return result;
  }

  Grade grade(const Document& item, const std::string& where) const {
    if (!item.is_object()) refuse_type(where, "обʼєктом");
    const std::string prefix = where + ".";
    refuse_unknown(item, GRADE_KEYS, prefix);
    Grade read;
    text(item, "name", read.name, prefix);
    // Trimming serves only this test, so a name that passes keeps its spaces. An empty one could
    // not be told from the empty text by which `grade_of` says that the stand does not sort.
    if (strings::trimmed(read.name).empty()) refuse(fmt::format("ключ \"{}name\" має містити назву групи", prefix));
    read.min_ah = limit(item, "min_ah", prefix);
    read.max_mohm = limit(item, "max_mohm", prefix);
    // A grade without limits would fit each cell that reached it, and no grade below it in the
    // list could ever be given.
    if (!read.min_ah && !read.max_mohm) {
      refuse(fmt::format("ключ \"{}\": група без меж, потрібен \"min_ah\" або \"max_mohm\"", where));
    }
    return read;
  }

  std::optional<double> limit(const Document& object, const char* key, const std::string& prefix) const {
    // Absent means no limit, which differs from a limit of 0: with "max_mohm" at 0, a cell of 20
    // mΩ does not fit.
    if (!object.contains(key)) return std::nullopt;
    double value = 0.0;
    real(object, key, value, prefix);
    // Tested before the sign, since a NaN would pass the next line: every ordered comparison with
    // it is false.
    if (!std::isfinite(value)) refuse(not_finite(prefix + key, fmt::format("{}", value)));
    if (value < 0.0) refuse(fmt::format("ключ \"{}{}\" не може бути відʼємним: {:g}", prefix, key, value));
    return value;
  }

  double volts(const Document& object, const char* key) const {
    double value = 0.0;
    real(object, key, value);
    // Stated as "not within the range" so that a NaN is refused as well. Zero is refused, while
    // the upper limit itself is accepted.
    if (!(value > 0.0 && value <= CUTOFF_LIMITS.max))
      refuse(fmt::format("ключ \"{}\": напруга 0..{:g} В, а не {:g}", key, CUTOFF_LIMITS.max, value));
    return value;
  }

  const Document& object_at(const Document& parent, const char* key, const std::string& where) const {
    // The key must exist, which both callers test first. The reference points into `parent`, so it
    // stays valid while they loop over its items.
    const Document& value = parent[key];
    if (!value.is_object()) refuse_type(where, "обʼєктом");
    return value;
  }

  Calibration calibration(const Document& item) const {
    // Serials and position numbers here are not matched against the "positions" list, so the
    // calibration of a load that is bound nowhere at present is still accepted.
    if (!item.is_object()) refuse_type("calibration", "обʼєктом");
    refuse_unknown(item, CALIBRATION_KEYS, "calibration.");
    Calibration read;
    if (item.contains("loads")) {
      for (const auto& [serial, entry] : object_at(item, "loads", "calibration.loads").items())
        read.loads[serial] = load_calibration(entry, "calibration.loads." + serial);
    }
    if (item.contains("positions")) {
      for (const auto& [number, entry] : object_at(item, "positions", "calibration.positions").items()) {
        const std::string where = "calibration.positions." + number;
        read.positions[position_number(number, where)] = wiring(entry, where);
      }
    }
    return read;
  }

  int position_number(const std::string& key, const std::string& where) const {
    int number = 0;
    // The whole key must be a plain number from 1 up. "2a" leaves `end` before the last character,
    // "0" and "-1" are below 1, "99999999999" sets the error, and a leading space or plus sign is
    // not taken.
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), number);
    if (error != std::errc() || end != key.data() + key.size() || number < 1)
      refuse(fmt::format("ключ \"{}\": назвою має бути номер позиції", where));
    return number;
  }

  LoadCalibration load_calibration(const Document& entry, const std::string& where) const {
    if (!entry.is_object()) refuse_type(where, "обʼєктом");
    const std::string prefix = where + ".";
    refuse_unknown(entry, LOAD_CALIBRATION_KEYS, prefix);
    LoadCalibration read;
    real(entry, "volts_gain", read.volts_gain, prefix);
    real(entry, "volts_offset", read.volts_offset, prefix);
    real(entry, "amps_gain", read.amps_gain, prefix);
    text(entry, "date", read.date, prefix);
    // Both gains are tested even when not given, since the default of 1.0 passes. The bounds
    // belong to the range: 1.1 is accepted, 1.15 refused.
    for (const auto& [key, gain] : {std::pair{"volts_gain", read.volts_gain}, {"amps_gain", read.amps_gain}}) {
      if (!(gain >= LoadCalibration::GAIN_MIN && gain <= LoadCalibration::GAIN_MAX))
        refuse(fmt::format("ключ \"{}{}\": коефіцієнт {:g}..{:g}, а не {:g}; перевірте калібрування приладу", prefix,
                           key, LoadCalibration::GAIN_MIN, LoadCalibration::GAIN_MAX, gain));
    }
    return read;
  }

  PositionWiring wiring(const Document& entry, const std::string& where) const {
    if (!entry.is_object()) refuse_type(where, "обʼєктом");
    const std::string prefix = where + ".";
    refuse_unknown(entry, WIRING_KEYS, prefix);
    PositionWiring read;
    real(entry, "wiring_mohm", read.wiring_mohm, prefix);
    text(entry, "date", read.date, prefix);
    // Zero and the maximum of 200 mΩ are both accepted; an absent value stays at 0, which corrects
    // nothing.
    if (!(read.wiring_mohm >= 0.0 && read.wiring_mohm <= PositionWiring::MAX_MOHM))
      refuse(fmt::format("ключ \"{}wiring_mohm\": опір проводки 0..{:g} мОм, а не {:g}; перевірте контакти позиції",
                         prefix, PositionWiring::MAX_MOHM, read.wiring_mohm));
    return read;
  }

  LabDatabase lab_database(const Document& item) const {
    if (!item.is_object()) refuse_type("lab_database", "обʼєктом");
    const std::string prefix = "lab_database.";
    refuse_unknown(item, LAB_KEYS, prefix);
    LabDatabase lab;
    text(item, "host", lab.host, prefix);
    if (item.contains("port")) integer(item, "port", lab.port, prefix);
    text(item, "dbname", lab.dbname, prefix);
    text(item, "user", lab.user, prefix);
    text(item, "password_file", lab.password_file, prefix);
    text(item, "sslmode", lab.sslmode, prefix);
    text(item, "schema", lab.schema, prefix);
    text(item, "sslrootcert", lab.sslrootcert, prefix);
    // The pointers let one loop test three fields without copying them. A value of spaces alone
    // counts as missing.
    for (const auto& [key, value] : {std::pair{"host", &lab.host}, {"dbname", &lab.dbname}, {"user", &lab.user}}) {
      if (strings::trimmed(*value).empty()) refuse(fmt::format("ключ \"{}{}\" обовʼязковий", prefix, key));
    }
    if (lab.port < 1 || lab.port > 65535)
      refuse(fmt::format("ключ \"{}port\": порт 1..65535, а не {}", prefix, lab.port));
    if (std::find(SSL_MODES.begin(), SSL_MODES.end(), lab.sslmode) == SSL_MODES.end())
      refuse(fmt::format("ключ \"{}sslmode\": один із verify-full, verify-ca, require, disable", prefix));
    // Without TLS the server must be on this machine, as `is_loopback_host` judges by the text of
    // the host alone: "disable" passes with "localhost" and is refused with a network name.
    if (lab.sslmode == "disable" && !is_loopback_host(lab.host))
      refuse(
          fmt::format("ключ \"{}sslmode\": \"disable\" лише для сервера на цьому компʼютері; пароль і результати "
                      "пішли б мережею відкритим текстом",
                      prefix));
    if (!plain_identifier(lab.schema))
      refuse(fmt::format("ключ \"{}schema\": лише малі латинські літери, цифри і \"_\", не з цифри", prefix));
    return lab;
  }

  std::shared_ptr<Position> position(const Document& item, const std::string& where) const {
    if (!item.is_object()) refuse_type(where, "обʼєктом");
    const std::string prefix = where + ".";
    refuse_unknown(item, POSITION_KEYS, prefix);
    // The one key a position must have; the others may be left out and then keep the defaults of
    // `Position`.
    if (!item.contains("number")) refuse(fmt::format("позиція без \"number\": \"{}\"", where));
    auto position = std::make_shared<Position>();
    integer(item, "number", position->number, prefix);
    text(item, "serial", position->serial, prefix);
    real(item, "current", position->current_a, prefix);
    real(item, "cutoff", position->cutoff_v, prefix);
    real(item, "expected_ah", position->expected_ah, prefix);
    return position;
  }

  std::filesystem::path _file;
};

// The three rules, tried in this order; the first broken one is the failure.
void validate(const Config& config) {
  // Both ends of the range are accepted, and a NaN is refused because the test is negated. Only
  // `load` calls these rules, so a save does not repeat them.
  if (!(config.poll_seconds >= Config::POLL_MIN_SECONDS && config.poll_seconds <= Config::POLL_MAX_SECONDS))
    throw std::invalid_argument(POLL_RULE);
  std::set<int> numbers;
  for (const auto& position : config.positions)
    if (!numbers.insert(position->number).second) throw std::invalid_argument(NUMBER_RULE);
  std::set<std::string> serials;
  // An empty serial means that no load is bound, so any number of positions may have one.
  for (const auto& position : config.positions)
    if (!position->serial.empty() && !serials.insert(position->serial).second) throw std::invalid_argument(SERIAL_RULE);
}

Json position_json(const Position& position, const std::string& where) {
  Json item = Json::object();
  item["number"] = position.number;
  item["serial"] = position.serial;
  item["current"] = finite(position.current_a, where + ".current");
  item["cutoff"] = finite(position.cutoff_v, where + ".cutoff");
  item["expected_ah"] = finite(position.expected_ah, where + ".expected_ah");
  return item;
}

Json grade_json(const Grade& grade, const std::string& where) {
  Json item = Json::object();
  item["name"] = grade.name;
  // An unset limit is left out and not written as null, which `limit` would refuse as no number
  // when the file is read again.
  if (grade.min_ah) item["min_ah"] = finite(*grade.min_ah, where + ".min_ah");
  if (grade.max_mohm) item["max_mohm"] = finite(*grade.max_mohm, where + ".max_mohm");
  return item;
}

// An empty section is left out, as is an empty date, but gains and offsets are written even at
// their defaults. The names given to `finite` match those in the reader's refusals.
Json calibration_json(const Calibration& calibration) {
  Json item = Json::object();
  if (!calibration.loads.empty()) {
    item["loads"] = Json::object();
    for (const auto& [serial, load] : calibration.loads) {
      const std::string where = "calibration.loads." + serial + ".";
      Json entry = Json::object();
      entry["volts_gain"] = finite(load.volts_gain, where + "volts_gain");
      entry["volts_offset"] = finite(load.volts_offset, where + "volts_offset");
      entry["amps_gain"] = finite(load.amps_gain, where + "amps_gain");
      if (!load.date.empty()) entry["date"] = load.date;
      item["loads"][serial] = std::move(entry);
    }
  }
  if (!calibration.positions.empty()) {
    item["positions"] = Json::object();
    for (const auto& [number, wiring] : calibration.positions) {
      Json entry = Json::object();
      entry["wiring_mohm"] = finite(wiring.wiring_mohm, fmt::format("calibration.positions.{}.wiring_mohm", number));
      if (!wiring.date.empty()) entry["date"] = wiring.date;
      // JSON keys are text, so the number becomes a string that `position_number` turns back. The
      // map is ordered by int, which puts 2 before 10 in the file.
      item["positions"][std::to_string(number)] = std::move(entry);
    }
  }
  return item;
}

// Used for a section that passed the reader; a refused one is written back from the text kept at
// reading.
Json lab_json(const LabDatabase& lab) {
  Json item = Json::object();
  item["host"] = lab.host;
  item["port"] = lab.port;
  item["dbname"] = lab.dbname;
  item["user"] = lab.user;
  item["password_file"] = lab.password_file;
  item["sslmode"] = lab.sslmode;
  item["schema"] = lab.schema;
  if (!lab.sslrootcert.empty()) item["sslrootcert"] = lab.sslrootcert;  // only when given, as the grades
  return item;
}

}  // namespace

// The prefix alone would not do: "127.example" begins the same way but is a name that may lead to
// any machine, so only digits and dots may follow. The comparison is exact, and "LOCALHOST" is not
// accepted.
bool is_loopback_host(std::string_view host) {
  const bool dotted_numbers =
      std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
  return host == "localhost" || host == "::1" || (host.starts_with("127.") && dotted_numbers);
}

namespace {

// A value in the steps the stand shows and stores it in: a limit is met or missed by what the
// operator reads, never by a rounding error of the counters far below it (2.7999999999999972 Ah
// is the 2.800 shown).
constexpr double MAH_PER_AH = 1000.0;
constexpr double STEPS_PER_MOHM = 10.0;  // 0.1 mΩ

// Rounds to the nearest whole step: 2.7996 Ah gives 2800 and meets a limit of 2.8, 2.7994 gives
// 2799 and misses it. For resistance, 45.04 mΩ gives 450 and still meets a limit of 45.
long long in_steps(double value, double steps_per_unit) { return std::llround(value * steps_per_unit); }

}  // namespace

std::string Grading::grade_of(double capacity_ah, std::optional<double> resistance_mohm) const {
  if (grades.empty()) return {};  // a stand that sorts nothing puts no cell into the reject box
  // The first grade that fits wins, so stricter grades must stand higher in the list. With A from
  // 2.8 Ah and B from 2.5 Ah, a cell of 2.6 Ah has 2600 steps: too few for A's 2800, enough for
  // B's 2500.
  for (const Grade& grade : grades) {
    const bool enough = !grade.min_ah || in_steps(capacity_ah, MAH_PER_AH) >= in_steps(*grade.min_ah, MAH_PER_AH);
    // A cell whose resistance is unknown cannot meet a resistance limit. It can still get a grade
    // that sets only a capacity limit.
    const bool low_enough = !grade.max_mohm || (resistance_mohm && in_steps(*resistance_mohm, STEPS_PER_MOHM) <=
                                                                       in_steps(*grade.max_mohm, STEPS_PER_MOHM));
    if (enough && low_enough) return grade.name;
  }
  return reject;
}

std::optional<std::size_t> Grading::index_of(std::string_view name) const {
  const auto found = std::find_if(grades.begin(), grades.end(), [&](const Grade& g) { return g.name == name; });
  // A name found in no grade gives nothing, so the caller must be ready for the reject name, or
  // for a grade that has since left the list.
  if (found == grades.end()) return std::nullopt;
  return static_cast<std::size_t>(found - grades.begin());
}

Config Config::load(const std::filesystem::path& path) {
  // Made absolute at once, so that a later change of the working folder does not move the
  // configuration or the files named relative to it.
  const auto file = std::filesystem::absolute(path);
  if (!std::filesystem::exists(file)) {
    Config config;
    config.positions = {std::make_shared<Position>(Position{.number = 1}),
                        std::make_shared<Position>(Position{.number = 2})};
    // Also sets `_path`, so this early return leaves the configuration tied to its file just as
    // the reading branch does.
    config.save(file);
    logging::get("config")->info("створено {}", utf8(file));
    return config;
  }
  Config config = Reader(file).read();
  config._path = file;
  validate(config);
  return config;
}

std::string Config::text() const {
  Json document = Json::object();
  document["stand"] = stand;
  document["operator"] = operator_;
  document["poll_seconds"] = finite(poll_seconds, "poll_seconds");
  document["credentials_file"] = credentials_file;
  document["spreadsheet"] = spreadsheet;
  document["worksheet"] = worksheet;
  document["database"] = database;
  if (lab_database) {
    document["lab_database"] = lab_json(*lab_database);  // only when given, as the grades
  } else if (!lab_database_as_read.empty()) {
    document["lab_database"] = Json::parse(lab_database_as_read);  // refused, and kept for a person to mend
  }
  // Written only when given, so that a file without grades stays as it was.
  if (!grading.grades.empty()) {
    document["grades"] = Json::array();
    for (std::size_t i = 0; i < grading.grades.size(); ++i)
      document["grades"].push_back(grade_json(grading.grades[i], fmt::format("grades[{}]", i)));
  }
  // Independent of the grades above: a reject name that differs from the default is written even
  // when the list is empty, so it is not lost.
  if (grading.reject != DEFAULT_REJECT_GRADE) document["reject_grade"] = grading.reject;
  if (!calibration.empty()) document["calibration"] = calibration_json(calibration);
  if (min_start_volts) document["min_start_volts"] = finite(*min_start_volts, "min_start_volts");
  document["positions"] = Json::array();
  for (std::size_t i = 0; i < positions.size(); ++i)
    document["positions"].push_back(position_json(*positions[i], fmt::format("positions[{}]", i)));
  return json_text::pretty(document);
}

void Config::save() { save(path()); }

void Config::save(const std::filesystem::path& path) {
  const auto file = std::filesystem::absolute(path);
  // The text is complete before the write begins, so a number that `finite` refuses throws while
  // the old file is still untouched.
  files::write_atomically(file, text());
  // Set last, so an exception above leaves the configuration tied to its former file. After saving
  // elsewhere, relative names are resolved from the new folder.
  _path = file;
}

// A configuration neither loaded nor saved yet counts as lying in the working folder under the
// usual name.
std::filesystem::path Config::path() const { return _path.value_or(std::filesystem::absolute(CONFIG_NAME)); }

std::filesystem::path Config::resolve_file(const std::filesystem::path& filename) const {
  // An absolute name is used as it is; a relative one counts from the configuration's folder, not
  // from the working folder, so the result does not depend on where the program was started.
  if (filename.is_absolute()) return filename;
  return path().parent_path() / filename;
}

// Returns the shared record itself, not a copy: a change made through it changes this
// configuration and is written by the next save. Null when there is no such number.
std::shared_ptr<Position> Config::position(int number) const {
  const auto found =
      std::find_if(positions.begin(), positions.end(), [&](const auto& p) { return p->number == number; });
  return found == positions.end() ? nullptr : *found;
}

std::shared_ptr<Position> Config::position_of(std::string_view serial) const {
  // Positions without a load hold an empty serial, and an empty search would otherwise find the
  // first of them.
  if (serial.empty()) return nullptr;
  const auto found =
      std::find_if(positions.begin(), positions.end(), [&](const auto& p) { return p->serial == serial; });
  return found == positions.end() ? nullptr : *found;
}

std::chrono::milliseconds Config::poll_interval() const {
  // Rounded and not cut, because a product such as 1.001 × 1000 can come out just below the whole
  // number and would lose a millisecond.
  return std::chrono::milliseconds(std::llround(poll_seconds * 1000.0));
}

std::shared_ptr<Position> Config::bind(int number, std::string serial) {
  // An existing position keeps its current, cutoff and expected capacity; only the serial changes.
  // The serial must not belong to another position already: that is not tested here, and
  // `validate` would refuse the saved file at the next load.
  auto bound = position(number);
  if (!bound) {
    bound = std::make_shared<Position>(Position{.number = number});
    positions.push_back(bound);
    // Keeps the list in order of number, whatever order positions are added in. Sorting moves only
    // the pointers, so `bound` still refers to the new record.
    std::stable_sort(positions.begin(), positions.end(),
                     [](const auto& a, const auto& b) { return a->number < b->number; });
  }
  bound->serial = std::move(serial);
  return bound;
}

}  // namespace stand
