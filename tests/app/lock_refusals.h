#pragma once

// The two ways a start finds no instance lock, shared by start-up's tests in-process (the box)
// and as a process (standard error where no window can show).

#include <QLockFile>
#include <filesystem>
#include <memory>
#include <string>

#include "stand/config/config.h"

namespace stand::testing {

struct LockRefusal {
  const char* name;
  const char* database;  // as the configuration names it, beside the configuration
  bool held_elsewhere;   // another copy holds the lock; otherwise its file cannot be made
  const char* title;
  const char* text;  // "{lock}" stands for the lock file's path
};

inline const LockRefusal LOCK_REFUSALS[] = {
    {"another copy on the same database", "stand.db", true, "Програму вже запущено",
     "Закрийте інший екземпляр програми для цієї бази."},
    {"a lock file that cannot be made", "missing/stand.db", false, "Програму не запущено",
     "Не вдалося створити файл блокування {lock}: перевірте, чи можна писати в цю теку."},
};

// Saves the row's configuration in `folder` and, when the row says so, takes the lock as the
// other copy would; it is held while the returned object lives.
inline std::unique_ptr<QLockFile> arrange_lock_refusal(const LockRefusal& row, const std::filesystem::path& folder) {
  Config config;
  config.database = row.database;
  config.save(folder / CONFIG_NAME);
  auto other = std::make_unique<QLockFile>(QString::fromStdString((folder / "stand.db.lock").string()));
  if (row.held_elsewhere) other->tryLock(0);
  return other;
}

// The row's text with the path of the lock file it could not make.
inline std::string lock_refusal_text(const LockRefusal& row, const std::filesystem::path& folder) {
  std::string text = row.text;
  if (const auto at = text.find("{lock}"); at != std::string::npos) {
    text.replace(at, 6, ((folder / row.database).string() + ".lock"));
  }
  return text;
}

}  // namespace stand::testing
