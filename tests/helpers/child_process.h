#pragma once

// Runs a program as a child process in a given folder and environment, collecting its standard
// output, standard error and exit status. A child that outlives its deadline is killed and the
// run reported as timed out, so that a hung program fails its test instead of hanging it. A program
// that runs until told to end is signalled once a condition of the test holds.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace stand::testing {

struct ChildRun {
  int status = -1;  // the exit status, or 128 + the signal that ended the child
  std::string out;
  std::string err;
  bool timed_out = false;
  bool signalled = false;  // run_child_until sent its signal
};

namespace detail {

// This process's environment with `changes` applied; an empty value removes the variable.
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    if (!changes.contains(text.substr(0, text.find('=')))) result.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (!value.empty()) result.push_back(name + "=" + value);
  }
  return result;
}

inline std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

inline int exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

}  // namespace detail

namespace detail {

struct Started {
  pid_t pid = -1;
  int out = -1;  // read ends of the child's standard output and error
  int err = -1;
};

inline Started start_child(const std::filesystem::path& program, std::vector<std::string> args,
                           const std::map<std::string, std::string>& environment_changes,
                           const std::filesystem::path& folder) {
  // Everything the child needs is made before fork: after it, only async-signal-safe calls.
  std::string program_text = program.string();
  args.insert(args.begin(), program_text);
  std::vector<char*> argv = pointers_to(args);
  std::vector<std::string> environment = environment_with(environment_changes);
  std::vector<char*> envp = pointers_to(environment);
  const std::string folder_text = folder.string();

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (::chdir(folder_text.c_str()) != 0) ::_exit(126);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    ::execve(program_text.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return {child, out_pipe[0], err_pipe[0]};
}

// Collects the child's output until it closes both streams or the deadline passes (then the child
// is killed), and reaps it. `look`, when given, runs at least every `look_every` while waiting.
inline ChildRun collect_child(const Started& child, std::chrono::milliseconds deadline,
                              const std::function<void()>& look = nullptr,
                              std::chrono::milliseconds look_every = std::chrono::milliseconds(50)) {
  ChildRun run;
  std::array<pollfd, 2> streams{pollfd{child.out, POLLIN, 0}, pollfd{child.err, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  const auto until = std::chrono::steady_clock::now() + deadline;
  int open_streams = 2;
  while (open_streams > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      run.timed_out = true;
      ::kill(child.pid, SIGKILL);
      break;
    }
    const auto wait = look ? std::min(left, look_every) : left;
    if (::poll(streams.data(), streams.size(), static_cast<int>(wait.count())) < 0) continue;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      std::array<char, 4096> buffer;
      const ssize_t got = ::read(streams[i].fd, buffer.data(), buffer.size());
      if (got > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(streams[i].fd);
        streams[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      }
    }
    if (look) look();
  }
  for (const pollfd& stream : streams) {
    if (stream.fd >= 0) ::close(stream.fd);
  }
  int wait_status = 0;
  ::waitpid(child.pid, &wait_status, 0);
  run.status = exit_status_of(wait_status);
  return run;
}

}  // namespace detail

inline ChildRun run_child(const std::filesystem::path& program, std::vector<std::string> args,
                          const std::map<std::string, std::string>& environment_changes,
                          const std::filesystem::path& folder, std::chrono::milliseconds deadline) {
  return detail::collect_child(detail::start_child(program, std::move(args), environment_changes, folder), deadline);
}

// As run_child, for a program that runs until told to end: once `condition` holds, the child gets
// `signal` (once) and is then collected as run_child does. `signalled` tells whether that happened;
// a child that ends or outlives the deadline before the condition holds is reported without it.
inline ChildRun run_child_until(const std::filesystem::path& program, std::vector<std::string> args,
                                const std::map<std::string, std::string>& environment_changes,
                                const std::filesystem::path& folder, const std::function<bool()>& condition, int signal,
                                std::chrono::milliseconds deadline) {
  const detail::Started child = detail::start_child(program, std::move(args), environment_changes, folder);
  bool signalled = false;
  ChildRun run = detail::collect_child(child, deadline, [&] {
    if (signalled || !condition()) return;
    ::kill(child.pid, signal);
    signalled = true;
  });
  run.signalled = signalled;
  return run;
}

}  // namespace stand::testing
