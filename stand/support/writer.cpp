// The writer thread of the support recorder: every disk write of the session folder.

#include <algorithm>
#include <string_view>

#include "stand/support/recorder_core.h"
#include "stand/support/redact.h"
#include "stand/util/files.h"
#include "stand/util/json_text.h"
#include "stand/util/logging.h"
#include "stand/version.h"

namespace stand::support {
namespace {

// A failure's text can hold any bytes; the record is written whatever it holds.
constexpr auto LENIENT = json_text::InvalidUtf8::REPLACE;

// The members of a channel whose change is worth an event (a new cell on a load among them, so
// that the record tells which cell each run was on); readings, capacity and times change every
// second and are left to the state file.
constexpr std::string_view SIGNATURE_MEMBERS[] = {"position",      "state",        "message",
                                                  "off_confirmed", "worker_alive", "cell"};

std::filesystem::path numbered(const std::filesystem::path& file, int index) {
  auto path = file;
  path += "." + std::to_string(index);
  return path;
}

Json channels_of(const Json& document) {
  const auto channels = document.find("channels");
  return channels != document.end() && channels->is_array() ? *channels : Json::array();
}

std::string_view bytes_of(const Png& image) { return {reinterpret_cast<const char*>(image.data()), image.size()}; }

}  // namespace

void RecorderCore::run() {
  for (;;) {
    bool closing;
    {
      std::unique_lock lock(_lock);
      _woken.wait_for(lock, _interval, [this] { return _wake; });
      _wake = false;
      closing = _stopping;
    }
    std::string failure;
    try {
      _write(!closing);
      if (!std::exchange(_pruned, true)) _prune_sessions();
    } catch (const std::exception& e) {
      failure = redact(e.what());
    } catch (...) {
      failure = "невідома помилка";
    }
    {
      std::lock_guard lock(_lock);
      _last_io_error = std::move(failure);
    }
    if (closing) return;
  }
}

void RecorderCore::_prune_sessions() {
  const std::vector<std::string> removed = prune_sessions(folder.parent_path(), session_id, _kept);
  if (!removed.empty())
    logging::get("support")->info("локальна діагностика: видалено старих сеансів: {}, найновіший із них {}",
                                  removed.size(), removed.back());
}

void RecorderCore::_write(bool running) {
  // Made at every pass, so that a folder deleted meanwhile comes back.
  std::filesystem::create_directories(folder);
  Published published;
  Image image;
  {
    std::lock_guard lock(_lock);
    published = _published;
    image = std::exchange(_file_image, nullptr);  // each image is written once
  }
  const Interval age = _age(published);
  const bool stale = running && age > _stale_after;
  if (running) _note_staleness(stale, age);
  const Json document = _state_document(published, age, stale, running);
  _note_channels(document);
  files::write_atomically(folder / STATE_FILE, json_text::pretty(clean(document), LENIENT));
  if (image) files::write_atomically(folder / IMAGE_FILE, bytes_of(*image));
  std::lock_guard file(_file_lock);
  _rotate_events();
  _append_events();
}

void RecorderCore::_note_staleness(bool stale, Interval age) {
  if (stale == _seen_stale) return;
  _seen_stale = stale;
  _note(stale ? "ui_unresponsive" : "ui_resumed", {{"heartbeat_age_seconds", seconds_rounded(age)}});
}

Json RecorderCore::_state_document(const Published& published, Interval age, bool stale, bool running) const {
  Json document = *published.state;
  document["version"] = version();
  document["session_id"] = session_id;
  document["recorded_at"] = utc_now();
  document["monitor_running"] = running;
  document["ui_sequence"] = published.sequence;
  document["ui_stale"] = stale;
  document["ui_age_seconds"] = seconds_rounded(age);
  document["dropped_events"] = _dropped.load();
  return document;
}

void RecorderCore::_note_channels(const Json& document) {
  const Json channels = channels_of(document);
  Json signature = Json::array();
  for (const Json& channel : channels) {
    Json members = Json::array();
    for (const std::string_view name : SIGNATURE_MEMBERS) {
      const auto member = channel.is_object() ? channel.find(name) : channel.end();
      members.push_back(channel.is_object() && member != channel.end() ? *member : Json());
    }
    signature.push_back(std::move(members));
  }
  std::string text = signature.dump(-1, ' ', false, Json::error_handler_t::replace);
  if (text == _channel_signature) return;
  _channel_signature = std::move(text);
  _note("channel_state_changed", {{"channels", channels}});
}

void RecorderCore::_note(std::string_view kind, const Json& details) {
  _take(std::make_shared<const Json>(event_record(kind, details)), false);
}

void RecorderCore::_rotate_events() {
  const auto file = folder / EVENTS_FILE;
  std::error_code missing;
  const auto size = std::filesystem::file_size(file, missing);
  if (missing || size < EVENTS_ROTATE_AT) return;
  std::filesystem::remove(numbered(file, EVENTS_KEPT_FILES));
  for (int index = EVENTS_KEPT_FILES - 1; index >= 1; --index) {
    if (std::filesystem::exists(numbered(file, index)))
      std::filesystem::rename(numbered(file, index), numbered(file, index + 1));
  }
  std::filesystem::rename(file, numbered(file, 1));
}

std::string RecorderCore::_event_lines(const std::vector<Record>& records) const {
  std::string lines;
  for (const Record& record : records) lines.append(json_text::line(clean(*record), LENIENT)).push_back('\n');
  return lines;
}

void RecorderCore::_append_events() {
  std::vector<Record> batch;
  {
    std::lock_guard lock(_lock);
    const auto count = std::min(_queue.size(), EVENTS_PER_PASS);
    batch.assign(_queue.begin(), _queue.begin() + static_cast<std::ptrdiff_t>(count));
  }
  if (batch.empty()) return;
  files::append(folder / EVENTS_FILE, _event_lines(batch));
  // Only the holder of _file_lock takes events out, so the front of the queue is still this batch.
  std::lock_guard lock(_lock);
  _queue.erase(_queue.begin(), _queue.begin() + static_cast<std::ptrdiff_t>(batch.size()));
}

void RecorderCore::event_before_exit(std::string_view kind, Json details) {
  auto record = std::make_shared<const Json>(event_record(kind, std::move(details)));
  std::unique_lock file(_file_lock, std::try_to_lock);
  if (!file.owns_lock()) return _take(std::move(record));
  // What still waits goes first, so that the record ends with what led to the failure.
  std::vector<Record> records;
  if (std::unique_lock lock(_lock, std::try_to_lock); lock.owns_lock()) {
    records.assign(_queue.begin(), _queue.end());
    _queue.clear();
    _recent.push_back(record);
    if (_recent.size() > RECENT_EVENTS) _recent.pop_front();
  }
  records.push_back(record);
  std::filesystem::create_directories(folder);
  files::append(folder / EVENTS_FILE, _event_lines(records));
}

}  // namespace stand::support
