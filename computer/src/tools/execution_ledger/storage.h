// File operations of the execution ledger, shared by its source files.
#pragma once

#include <cstddef>
#include <map>
#include <string>

#include "tools/execution_ledger.h"

namespace computer::tools::execution_ledger::storage {

inline constexpr std::string_view kReceiptExtension = ".json";
// A receipt holds a request of at most one event frame (64 MiB) and its
// outcome; JSON escaping can double the request. Anything larger is not ours.
inline constexpr std::size_t kMaxReceiptBytes = 256 * 1024 * 1024;

// Reads every "*.json" file of the directory as a receipt, keyed by its
// invocationId member. One that cannot be read as a receipt is moved aside to
// "<name>.corrupt" with a line on standard error. Other entries are ignored.
ToolResult<std::map<std::string, Receipt>> load_receipts(const std::string& directory);

// Removes the "<digest>.<pid>.tmp" files of writers that no longer run (they
// died between writing a receipt and renaming it). Best effort: a leftover
// does no harm, so every failure is ignored.
void remove_abandoned_temporaries(const std::string& directory);

}  // namespace computer::tools::execution_ledger::storage
