#pragma once

// The few things that differ between Windows and the POSIX systems the program builds on.

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace stand::platform {

// Full path of the running executable; empty when the system does not say.
std::filesystem::path executable_path();

// Last modification time of a file, or nothing when it cannot be read.
std::optional<std::time_t> file_modified_time(const std::filesystem::path& file);

// `when` in local time, formatted with strftime's `format`.
std::string local_time_text(std::time_t when, const char* format);

// How far local time was ahead of UTC at `when`, in seconds: 10800 for "+03:00".
long utc_offset_seconds(std::time_t when);

// Whether this process may make files in `folder`.
bool folder_writable(const std::filesystem::path& folder);

// A shared library, loaded for the rest of the process (never unloaded), or nullptr; then
// `error`, when given, receives the loader's reason.
void* load_library(const char* name, std::string* error = nullptr);

// Readies a console tool's output: UTF-8 shown as such (Windows consoles otherwise take the OEM
// code page), and the system's reasons for a failure ("Є каталогом", "Недостатньо місця") in the
// user's language, as the window gives them; numbers keep the point whatever the language.
void prepare_console();

// The address of an exported symbol of a library that `load_library` returned, or nullptr.
void* find_symbol(void* library, const char* name);

// The operating system as support records name it: "win32", "linux" or "darwin".
const char* identifier();

// This process's id, as support records carry it.
long process_id();

// Names the calling thread for debuggers and the system's thread list (cut to what the system
// keeps: 15 bytes on Linux).
void set_thread_name(const std::string& name);

// The calling thread's name: in full as `set_thread_name` was given it, otherwise the system's
// name for the thread (on Linux the main thread bears the program's name), or "unknown".
std::string current_thread_name();

// Sends standard output and standard error into `file`, emptied first, output flushed at every
// line end. With `follow_links` false a symbolic link in its place is refused (for files in
// shared folders such as the temporary one). False, with errno set, when it cannot be opened.
bool send_standard_streams_to(const std::filesystem::path& file, bool follow_links);

// Gives a missing standard output or error (a windowed program started without a console has
// neither) the null device, so that later output goes nowhere instead of failing.
void fill_missing_standard_streams();

// A modal message box with the error icon and an OK button. Windows has one of its own; other
// systems show the box given to `use_error_box` (a windowing library's), and nothing until then.
void show_error_box(const std::string& title, const std::string& text);

using ErrorBox = std::function<void(const std::string& title, const std::string& text)>;
// The box `show_error_box` shows where the system has none of its own: given once the program has
// found a display to show it on.
void use_error_box(ErrorBox box);

}  // namespace stand::platform
