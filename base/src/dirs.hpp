#pragma once
// The host directories every file of the visor lies under, worked out once per process.

#include <string>

#include "failure.hpp"

namespace base {

const std::string& home_dir();
// home_dir/pelt when that is a directory, otherwise home_dir/qv (created when missing).
const std::string& pelt_dir();
const std::string& code_dir();

// This program's own file as the kernel knows it (/proc/self/exe, every link resolved), read
// once, at the first call, which start-up makes: the reason when it cannot be read.
const Result<std::string>& exe_path();

}  // namespace base
