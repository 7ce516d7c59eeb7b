/*
 * Runs the "lm" executable found on PATH with a subcommand and parameters, streaming its standard
 * output back. RunCmd spawns the child in its own process group with stdout on a pipe and reads
 * the pipe while watching the cancellation. It splits the bytes into whole UTF-8 characters and
 * sends each as a numbered message, then one final result holding all the text. On cancellation
 * the child's group is terminated, and a failure to start or read, or a failed exit, goes to the
 * outcome's error channel.
 */
#include "server/lm/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "server/state/state.h"
#include "support/console.h"

extern char** environ;

namespace lm {
namespace {

std::string Errno(int err) { return std::strerror(err); }

// Ends the child's process group: SIGTERM, then SIGKILL if it is still there
// after the grace period. Returns the reaped wait status.
int Terminate(pid_t pid) {
  ::kill(-pid, SIGTERM);
  // Polls every 5 ms with WNOHANG until kKillGrace runs out; a reaped child still triggers SIGKILL
  // for the group, and a waitpid error other than EINTR returns the status seen so far.
  const auto deadline = std::chrono::steady_clock::now() + kKillGrace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      ::kill(-pid, SIGKILL);  // anything the child left in its group
      return status;
    }
    if (r < 0 && errno != EINTR) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(-pid, SIGKILL);
  // After SIGKILL the wait blocks, retrying on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Blocking wait for the child, retried on EINTR.
int Reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// The argv pointers borrow the strings in args, which must outlive the call. stdin and stderr go
// to /dev/null and stdout to the given descriptor. The child starts with an empty signal mask and
// SIGPIPE at its default action, in a new process group named after its pid, which the kill(-pid)
// calls rely on.
support::Result<pid_t> Spawn(const std::string& path, const std::vector<std::string>& args, int stdoutFd) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 onto descriptor 1 clears close-on-exec for the copy only, so the child keeps stdout while
  // the original pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dflt;
  sigemptyset(&none);
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int err = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn reports failure through its return value, not errno.
  if (err != 0) return support::Fail("fork/exec " + path + ": " + Errno(err));
  return pid;
}

}  // namespace

// Gives texts such as "exit status 2" or "signal: killed", naming other signals through strsignal
// or, failing that, by number.
std::string ExitText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    if (sig == SIGKILL) return "signal: killed";
    if (sig == SIGTERM) return "signal: terminated";
    const char* name = ::strsignal(sig);
    return std::string("signal: ") + (name ? name : std::to_string(sig));
  }
  return "exit status unknown";
}

// Searches PATH entries in order, with an empty entry or an unset PATH meaning ".", and takes the
// first regular file with any execute bit set. The directory is kept as written, so "." gives a
// relative path.
support::Result<std::string> LookPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  while (true) {
    const std::size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return support::Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

void RunCmd(const std::string& cmdName, const std::vector<std::string>& params, support::LineSink& c,
            const support::Cancellation& cancel, Outcome& out) {
  // args[0] is "lm", so the debug listing from index 1 shows only the subcommand and parameters.
  std::vector<std::string> args = {"lm", cmdName};
  args.insert(args.end(), params.begin(), params.end());
  if (state::IsDebug) {
    std::string listing = "Cmd params:\n";
    for (std::size_t i = 1; i < args.size(); ++i) listing += "- " + args[i] + "\n";
    support::Out(listing);
  }
  auto fail = [&](const std::string& text) { out.error.Send(createErrorMsg(text), cancel); };
  int pipeFds[2];
  // O_CLOEXEC keeps both pipe ends out of any other child spawned at the same time.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return fail("Error creating stdout pipe: " + Errno(errno));
  auto path = LookPath("lm");
  // The parent closes the write end whether or not the spawn worked, so the read loop sees end of
  // file once the child's copy is gone.
  auto pid = path ? Spawn(*path, args, pipeFds[1]) : std::unexpected(path.error());
  ::close(pipeFds[1]);
  if (!pid) {
    ::close(pipeFds[0]);
    return fail("Error starting command: " + pid.error().message);
  }

  Encoder enc(false);
  Utf8Splitter splitter;
  std::string all;
  std::int64_t counter = 0;
  std::string shown;  // the characters of one read, for the console
  // Each complete character becomes one message numbered from 1, and is also collected into all
  // for the final result and into shown for the verbose echo.
  auto emit = [&](std::string_view ch) {
    all.append(ch);
    shown.append(ch);
    StreamMsg(createMsg(std::string(ch), ++counter), c, enc);  // a failed write: the cancellation tells
  };
  std::string readError;
  bool killed = false;
  int status = 0;
  char buf[kReadBuffer];
  for (;;) {
    const int fd = pipeFds[0];
    // A negative wait means cancellation: the child's group is terminated and its status kept, and
    // whatever was already sent stands.
    if (support::WaitReadable(&fd, 1, cancel) < 0) {
      status = Terminate(*pid);
      killed = true;
      break;
    }
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readError = Errno(errno);
      break;
    }
    shown.clear();
    // End of file lets the splitter emit what it still holds before the loop ends.
    if (n == 0) {
      splitter.Finish(emit);
    } else {
      splitter.Feed(std::string_view(buf, static_cast<std::size_t>(n)), emit);
    }
    if (state::IsVerbose && !shown.empty()) support::Out(shown);
    if (n == 0) break;
  }
  ::close(pipeFds[0]);
  // On a read error the child is still waited for before returning, so it does not linger as a
  // zombie.
  if (!readError.empty()) {
    support::Out("Error reading output: " + readError + "\n");
    fail("Error reading output: " + readError);
    Reap(*pid);
    return;
  }
  // A terminated child was already reaped by Terminate.
  if (!killed) status = Reap(*pid);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // A non-zero exit or a signal is an error unless the request was cancelled, in which case only
  // the console hears of it.
  if (!ok) {
    if (cancel.IsCancelled()) {
      support::Out("Command canceled by context\n");
      return;
    }
    return fail("Command finished with error: " + ExitText(status));
  }
  // The final message has id 0 and carries the whole output as "text"; it is written to the stream
  // and also handed to the result channel.
  StreamedMessage result{"result", 0, types::kMsgSystem, {{"text", all}}};
  StreamMsg(result, c, enc);
  out.result.Send(std::move(result), cancel);
}

}  // namespace lm
