#pragma once

// Sets an environment variable of this test process for the life of the object, and puts back
// what was there before.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace stand::testing {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { _old ? ::setenv(_name, _old->c_str(), 1) : ::unsetenv(_name); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* _name;
  std::optional<std::string> _old;
};

// Puts this test process in the time zone of the POSIX rules given ("EET-2EEST,M3.5.0/3,M10.5.0/4",
// which need no time-zone database) for the life of the object.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& rules) : _zone("TZ", rules) { ::tzset(); }

 private:
  struct ReadAgainAtTheEnd {
    ~ReadAgainAtTheEnd() { ::tzset(); }
  } _read_again;  // declared first, so destroyed last: after TZ is back
  ScopedVariable _zone;
};

// Kyiv's rules: +02:00 in winter, +03:00 in summer.
inline constexpr const char* KYIV_TIME = "EET-2EEST,M3.5.0/3,M10.5.0/4";

}  // namespace stand::testing
