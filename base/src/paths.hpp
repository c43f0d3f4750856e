#pragma once
// Paths, what is at them, and fresh names: the file helpers that the shell and the host
// directories build on, so that they depend on nothing above them.

#include <optional>
#include <string>
#include <string_view>

#include "failure.hpp"

namespace base::fu {

bool fod_exists(std::string_view path);
// No when nothing is there; yes for a regular file; anything else there is a fatal stop.
bool file_exists(std::string_view path);
// No when nothing is there; yes for a directory; anything else there is a fatal stop.
bool dir_exists(std::string_view path);

// The last component as a platform path reader sees it; nothing for "", "/" or one ending in "..".
std::optional<std::string_view> file_name(std::string_view path);
// file_name, where nothing is a fatal stop.
std::string basename(std::string_view path);
std::string dirname(std::string_view path);

// The directory and its parents; the reason as text ("create_dir_all <dir>: <why>").
Result<void> create_dirs(const std::string& dirname);
void ensure_dirs(std::string_view dir);
void ensure_parent_dirs(std::string_view path);

// "2026-12-10_18:16:08.123456_3735928559"
std::string unique_name();

// Where a text stops being valid UTF-8, as an error text; nothing when it is valid.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace base::fu
