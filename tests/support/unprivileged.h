// Running a check without root's privileges. Root ignores permission bits,
// and CI runs as root: a check that needs a permission failure runs in a
// child that has become the user nobody.
#pragma once

#include <functional>

namespace test_support {

// Runs `check` in this process when it is not root, else in a forked child
// that dropped to nobody (uid and gid 65534). True when the check held.
bool holds_without_root(const std::function<bool()>& check);

}  // namespace test_support
