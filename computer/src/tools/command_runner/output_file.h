// The output file of a command as the sink its pipe drains write to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/command_output.h"
#include "tools/command_process.h"

namespace computer::tools::command_runner {

class OutputFile final : public command_process::OutputSink {
 public:
  explicit OutputFile(std::shared_ptr<command_output::CommandOutput> output) : output_(std::move(output)) {}

  ToolResult<bool> append(std::string_view bytes) override { return output_->append(bytes); }
  ToolResult<void> close() override {
    output_->close();
    return {};
  }
  std::string path() const override { return output_->path(); }
  std::uint64_t bytes() const override { return output_->total(); }

 private:
  std::shared_ptr<command_output::CommandOutput> output_;
};

}  // namespace computer::tools::command_runner
