#pragma once
// The host directories every file of the visor lies under, worked out once per process.

#include <string>

namespace base {

const std::string& home_dir();
// home_dir/pelt when that is a directory, otherwise home_dir/qv (created when missing).
const std::string& pelt_dir();
const std::string& code_dir();

}  // namespace base
