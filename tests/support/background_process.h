// A program running beside the test (the real tavik-link serving, for
// example): its standard output and standard error go to files the test can
// read at any time, it can be signalled, and it never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "support/process.h"

namespace test_support {

class BackgroundProcess {
 public:
  // Starts the program; output files go to `output_directory`. A program
  // that cannot be started fails the test (running() is then false).
  BackgroundProcess(const ProcessRequest& request, const std::string& output_directory);
  // Kills (SIGKILL) and reaps the program if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string out() const;
  std::string err() const;

  // Waits until standard error contains `text` (true), or the program ended
  // or `guard` passed (false). The guard only stops a hang.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds guard = std::chrono::seconds(30)) const;

  void signal(int number) const;
  // Waits for the program to end (up to `guard`, then kills it) and gives
  // its exit status, signal and output.
  ProcessOutcome wait(std::chrono::milliseconds guard = std::chrono::seconds(60));

 private:
  pid_t pid_ = -1;
  std::string out_file_;
  std::string err_file_;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace test_support
