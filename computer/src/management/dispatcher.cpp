// Runs one admitted management request: checks its operation and paths, then
// runs the operation, its file work on the blocking pool. Every failure is an
// outcome; the call itself never fails.
#include "management.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>

#include "blocking.h"
#include "files.h"
#include "management/browse.h"
#include "management/failure.h"
#include "management/file_io.h"
#include "management/filesystem.h"
#include "management/snapshot.h"
#include "scope/beneath.h"
#include "text_chunks.h"
#include "tools/error.h"
#include "utf8.h"

namespace computer::management {

namespace {

using nlohmann::json;
using protocol::Operation;
using tools::ToolResult;

// Wraps a message in a failed outcome that always carries the management-failed code.
json management_failed(std::string_view message) { return protocol::failed(tools::codes::kManagementFailed, message); }

// Returns null when params are not an object or the key is missing or not a string, so callers
// treat a wrongly typed path like an absent one.
const json* string_param(const json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? &*it : nullptr;
}

using ScopePtr = std::shared_ptr<const scope::Scope>;

// Fills status only on success; the error is passed through as it is, so failure can map it to an
// outcome.
SysResult<void> stat_following(const std::string& path, struct stat& status, const scope::Scope& scope) {
  auto found = scope::status(scope, path, true);
  if (!found) return std::unexpected(found.error());
  status = *found;
  return {};
}

json directory_check(const std::string& working_directory, const json& params, const scope::Scope& scope) {
  const json* path = string_param(params, "path");
  // An empty path is refused like a missing one, before any resolution against the working
  // directory.
  if (path == nullptr || path->get_ref<const std::string&>().empty()) {
    return management_failed("directory path is required");
  }
  std::string resolved = files::resolve(working_directory, path->get_ref<const std::string&>());
  struct stat status{};
  // A path that cannot be stated through the scope fails with the mapped system error; a path that
  // is not a directory gets an ENOTDIR outcome naming the resolved path.
  if (auto found = stat_following(resolved, status, scope); !found) return failure(found.error());
  if (!S_ISDIR(status.st_mode)) return protocol::failed("ENOTDIR", "not a directory: " + utf8::decode_lossy(resolved));
  return protocol::completed(json{{"directory", utf8::decode_lossy(resolved)}});
}

SysResult<files::TextRead> read_file(const std::string& path, const std::string& working_directory,
                                     const scope::Scope& scope) {
  // An unconfined scope uses the plain file reader; a confined one opens the resolved path as a
  // regular file through the scope and reads text from that descriptor.
  if (!scope.confined()) return files::read_file(path, working_directory);
  auto file = scope::open_regular(scope, files::resolve(working_directory, path), O_RDONLY, scope::Access::kRead);
  if (!file) return std::unexpected(file.error());
  return files::read_text(file->get(), files::kTextChunk);
}

json file_read(const std::string& working_directory, const json& params, const scope::Scope& scope) {
  const json* path = string_param(params, "path");
  if (path == nullptr || path->get_ref<const std::string&>().empty()) return management_failed("file path is required");
  auto read = read_file(path->get_ref<const std::string&>(), working_directory, scope);
  if (!read) return failure(read.error());
  // The text and its truncated flag are returned exactly as the reader produced them.
  return protocol::completed(json{{"content", std::move(read->text)}, {"truncated", read->truncated}});
}

// The identity of `path` itself (a final link not followed), for listings
// that ask for identities.
std::optional<json> identity_of(const std::string& path, const scope::Scope& scope) {
  // Any failure, a non-object record or a null identity gives nullopt, so callers get no identity
  // rather than an error.
  ToolResult<json> record = filesystem::metadata(path, false, scope);
  if (!record || !record->is_object()) return std::nullopt;
  auto identity = record->find("identity");
  if (identity == record->end() || identity->is_null()) return std::nullopt;
  return *identity;
}

// Carries the tool error's own code and message, unlike management_failed, which always uses the
// management-failed code.
json as_outcome(const ToolResult<json>& result) {
  if (!result) return protocol::failed(result.error().code, result.error().message);
  return protocol::completed(*result);
}

// Runs `job` (returning an outcome) on the blocking pool; a job that threw or
// was dropped is a failed outcome of its own.
template <typename Job>
boost::asio::awaitable<json> outcome_of(Job& job) {
  // The job is moved out of the caller's variable into the lambda, so the caller must not use it
  // after this call.
  auto wrapped = [job = std::move(job)]() -> ToolResult<json> { return job(); };
  ToolResult<json> result = co_await blocking::run(wrapped);
  // Only a failure of the pool run itself lands here; the job's own failures are already outcomes
  // inside result.
  if (!result) co_return management_failed(result.error().message);
  co_return std::move(*result);
}

}  // namespace

boost::asio::awaitable<json> ManagementDispatcher::execute_admitted(std::shared_ptr<ManagementDispatcher> self,
                                                                    protocol::ManagementRequest request,
                                                                    std::optional<std::uint64_t> ticket) {
  // Unknown operation names are refused before any path work, with the invalid-request code.
  std::optional<Operation> operation = Operation::parse(request.operation);
  if (!operation) {
    co_return protocol::failed(tools::codes::kInvalidRequest, "unknown management operation: " + request.operation);
  }
  const std::string working_directory = request.working_directory;
  // The working directory is checked with true and a string "path" param with false, both before
  // any file work; a non-string path skips this check and is left to the operation.
  if (auto valid = files::validate_local_path(working_directory, true); !valid) {
    co_return management_failed(valid.error().message());
  }
  if (const json* path = string_param(request.params, "path")) {
    if (auto valid = files::validate_local_path(path->get_ref<const std::string&>(), false); !valid) {
      co_return management_failed(valid.error().message());
    }
  }
  json params = std::move(request.params);
  // Each job holds its own copy of the shared scope pointer, which keeps the scope alive while the
  // job runs on the pool.
  const ScopePtr scope = self->scope_;
  // Passed to listing and search so they can ask for identities without handling the scope
  // themselves.
  auto identity = [scope](const std::string& path) { return identity_of(path, *scope); };

  // These operations are dispatched before the working directory is checked, so they run even when
  // it does not exist.
  switch (*operation) {
    case Operation::DirectoryCheck: {
      // Jobs capture their own copies of the working directory and params rather than references
      // into this coroutine frame.
      auto job = [working_directory, params, scope] { return directory_check(working_directory, params, *scope); };
      co_return co_await outcome_of(job);
    }
    case Operation::FileStat:
    case Operation::FileFind:
    case Operation::DirectoryCreate: {
      auto job = [operation = request.operation, working_directory, params, scope] {
        return as_outcome(filesystem::execute(operation, working_directory, params, *scope));
      };
      co_return co_await outcome_of(job);
    }
    case Operation::FileReadComplete:
    case Operation::FileWriteAtomic: {
      auto job = [operation = request.operation, working_directory, params, scope] {
        return as_outcome(file_io::execute(operation, working_directory, params, *scope));
      };
      co_return co_await outcome_of(job);
    }
    default:
      break;
  }

  // The rest work in the working directory, which must exist.
  auto look = [working_directory, scope]() -> ToolResult<SysResult<void>> {
    struct stat status{};
    return stat_following(working_directory, status, *scope);
  };
  // The existence check also runs on the blocking pool; a failure of the pool and a missing
  // directory give different outcomes.
  auto looked = co_await blocking::run(look);
  if (!looked) co_return management_failed(looked.error().message);
  if (!*looked) co_return failure(looked->error());

  switch (*operation) {
    case Operation::CurrentDirectory:
      // Answered from the request itself, with no further file work, once the directory is known
      // to exist.
      co_return protocol::completed(json{{"currentDirectory", utf8::decode_lossy(working_directory)}});
    case Operation::FileRead: {
      auto job = [working_directory, params, scope] { return file_read(working_directory, params, *scope); };
      co_return co_await outcome_of(job);
    }
    case Operation::FilesList: {
      auto job = [working_directory, params, identity, scope] {
        return browse::files_list(working_directory, params, identity, *scope);
      };
      co_return co_await outcome_of(job);
    }
    case Operation::FilesSearch: {
      // A request that already holds a ticket keeps it; otherwise it draws a new one from the
      // dispatcher.
      if (!ticket) ticket = self->next_search_ticket();
      // Only the newest search runs on: an older one gives up at its next look.
      auto superseded = [self, ticket = *ticket] { return self->search_generation() != ticket; };
      auto job = [working_directory, params, superseded, identity, scope] {
        return browse::files_search(working_directory, params, superseded, identity, *scope);
      };
      co_return co_await outcome_of(job);
    }
    case Operation::FileSnapshot: {
      // Snapshots need an uploader; without one the request fails before any work starts.
      if (!self->uploader_) co_return management_failed("file snapshot transport is not configured");
      auto snapshotting =
          snapshot::file_snapshot(self->uploader_, working_directory, std::move(params), self->stop_.subscribe(), *scope);
      co_return co_await std::move(snapshotting);
    }
    default:  // every operation is handled above
      co_return protocol::failed(tools::codes::kInvalidRequest, "unknown management operation: " + request.operation);
  }
}

}  // namespace computer::management
