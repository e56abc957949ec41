/*
 * Spawns argv[0] with its standard output on a pipe and reads until end of file, keeping at most
 * kProgramOutputLimit bytes. It then waits for the child and records whether it exited with status
 * 0.
 */
#include "program_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"
#include "unique_fd.h"

extern char** environ;

namespace tavik_link {

std::optional<ProgramOutput> program_output(const std::vector<std::string>& argv, ErrorStream error) {
  if (argv.empty()) return std::nullopt;
  int fds[2];
  // Both pipe ends are close-on-exec. dup2 gives the child copies on descriptors 1 and 2 without
  // that flag, so only those survive the exec.
  if (computer::platform::pipe_cloexec(fds) != 0) return std::nullopt;
  computer::UniqueFd read_end(fds[0]);
  computer::UniqueFd write_end(fds[1]);

  // The copy provides the mutable char pointers that posix_spawnp takes.
  std::vector<std::string> arguments = argv;
  std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  if (error == ErrorStream::merged) {
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading; otherwise read would never see end of
  // file and would block after the child exits.
  write_end.reset();
  if (spawned != 0) return std::nullopt;

  ProgramOutput result;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Once the limit is reached, room is 0 and later chunks are still read but append nothing.
    std::size_t room = kProgramOutputLimit - result.standard_output.size();
    result.standard_output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal counts as failed.
  result.succeeded = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

}  // namespace tavik_link
