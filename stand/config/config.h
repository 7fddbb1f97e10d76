#pragma once

// The stand's settings file, "nalashtuvannya.json", meant to be edited by hand: the stand-wide
// settings and the numbered positions, each remembering its load's serial number and the
// set-points last started there. Read and written on the GUI thread only.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand/config/calibration.h"
#include "stand/config/setpoints.h"

namespace stand {

inline constexpr const char* CONFIG_NAME = "nalashtuvannya.json";

// One position of the stand. Shared: a slot refers to the configuration's own record, so what
// is set there is what the next save writes.
struct Position {
  int number = 0;                                // required in the file; shown as "Позиція {number}"
  std::string serial;                            // of the load bound here; empty: none
  double current_a = CURRENT_LIMITS.initial;     // A
  double cutoff_v = CUTOFF_LIMITS.initial;       // V
  double expected_ah = EXPECTED_LIMITS.initial;  // sizes the load's safety timer
};

inline constexpr const char* DEFAULT_REJECT_GRADE = "поза групами";

// One box finished cells are sorted into, by the capacity they gave and their resistance; a
// limit left out does not count. At least one limit is given.
struct Grade {
  std::string name;                // short, as written on the box: "A", "B", "брак"
  std::optional<double> min_ah;    // the least capacity, Ah
  std::optional<double> max_mohm;  // the highest internal resistance, mΩ

  bool operator==(const Grade&) const = default;
};

// The boxes in the order they are tried, and the name of the box for a cell that fits none.
struct Grading {
  std::vector<Grade> grades;
  std::string reject = DEFAULT_REJECT_GRADE;

  // The first grade whose limits the cell meets, else `reject`; no grade at all when the list is
  // empty. A resistance limit is not met without a measured resistance.
  std::string grade_of(double capacity_ah, std::optional<double> resistance_mohm) const;
  // The position of `name` in `grades`, which gives its colour; absent for the reject box.
  std::optional<std::size_t> index_of(std::string_view name) const;

  bool operator==(const Grading&) const = default;
};

// The lab's PostgreSQL database, which every stand of the lab fills besides its own worksheet.
// The password is kept in a file of its own, so that the configuration can be shown and sent.
struct LabDatabase {
  static constexpr int DEFAULT_PORT = 5432;

  std::string host;  // required
  int port = DEFAULT_PORT;
  std::string dbname;         // required
  std::string user;           // required
  std::string password_file;  // resolved as `credentials_file` is; empty: the server asks for none
  // libpq's: "verify-full", "verify-ca", "require", or "disable" for a server on this computer.
  std::string sslmode = "verify-full";
  std::string schema = "stand";  // a plain lowercase name: letters, digits and "_"
  // The CA certificates that the server's must lead to, resolved as `credentials_file` is; empty:
  // libpq's own (~/.postgresql/root.crt), which a stand running as a service user may not have.
  std::string sslrootcert;

  bool operator==(const LabDatabase&) const = default;
};

// Whether `host` names this computer, where a connection without TLS leaves nothing on a wire.
bool is_loopback_host(std::string_view host);

class Config {
 public:
  static constexpr double POLL_MIN_SECONDS = 0.1;
  static constexpr double POLL_MAX_SECONDS = 2.0;

  std::string stand = "1";
  std::string operator_;      // "operator" in the file
  double poll_seconds = 1.0;  // as the file has it; the program polls every poll_interval()
  std::string credentials_file = "google.json";
  std::string spreadsheet;  // empty: results stay in the local database
  std::string worksheet = "Результати";
  std::string database = "stand.db";
  std::optional<LabDatabase> lab_database;  // absent: results go to no lab database
  // Why the file's "lab_database" could not be used, naming the file and the key; empty when it
  // could, or when there is none. The stand then runs without the lab upload and says so, and
  // `save` writes the entry back as it was read (`lab_database_as_read`, its JSON text).
  std::string lab_database_error;
  std::string lab_database_as_read;
  Grading grading;          // "grades" and "reject_grade" in the file, each written only when given
  Calibration calibration;  // written only when it holds something
  // A cell that rested below this before its discharge has lost charge on the shelf: its run goes
  // to the reject box whatever it gives. Absent: no such check.
  std::optional<double> min_start_volts;
  std::vector<std::shared_ptr<Position>> positions;

  Config() = default;
  // Copies would share the position records; there is one configuration per program.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;

  // Reads the file at `path` (made absolute), or creates it with positions 1 and 2. Throws
  // std::invalid_argument for a file that is not a valid configuration (the text names the file
  // and the key at fault, or is one of the three rule texts), std::filesystem::filesystem_error
  // when the file cannot be read (a folder in its place included) or created.
  static Config load(const std::filesystem::path& path = CONFIG_NAME);

  // Writes the whole file anew through "{name}.tmp" and a rename, to `path()` or the given
  // path, which becomes `path()`; a path that is a symbolic link keeps it, and the file it leads
  // to is replaced. A number that is not finite has no JSON form: std::invalid_argument naming
  // the key, and nothing is written. On failure the target is untouched.
  void save();
  void save(const std::filesystem::path& path);

  // `poll_seconds` as the time between two polls of a load, to the millisecond.
  std::chrono::milliseconds poll_interval() const;

  // The absolute path last loaded or saved; "nalashtuvannya.json" in the working folder before.
  std::filesystem::path path() const;
  // An absolute `filename` as it is, a relative one inside the folder of `path()`.
  std::filesystem::path resolve_file(const std::filesystem::path& filename) const;

  // The first position with that number, or null.
  std::shared_ptr<Position> position(int number) const;
  // The first position bound to `serial`, or null; an empty serial finds none.
  std::shared_ptr<Position> position_of(std::string_view serial) const;
  // Binds `serial` to position `number`, made with default set-points (and the list sorted by
  // number) when it does not exist yet. Neither saves nor unbinds the serial elsewhere.
  std::shared_ptr<Position> bind(int number, std::string serial);

  // The file's text as `save` writes it; refuses a number that is not finite as `save` does.
  std::string text() const;

 private:
  std::optional<std::filesystem::path> _path;
};

}  // namespace stand
