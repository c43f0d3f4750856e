#pragma once
// File utilities: the one place that touches the file system by path. The checks and names
// that the shell and the host directories need as well are in paths.hpp, below them.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "failure.hpp"
#include "paths.hpp"
#include "time.hpp"

namespace base::fu {

// pelt_dir + "/tmp/" + name, its parent directories created.
std::string tmp(std::string_view name);

// `mv -- src dst`: a rename within a file system, a copy and remove across two. A missing
// source or a refused move is a fatal stop.
void mv(std::string_view src, std::string_view dst);

// The content arrives at `path` in one move of a complete file.
void write_bytes_to_file(std::string_view bytes, std::string_view path);
std::string read_file_to_string(std::string_view path);

std::string uncomment_json(std::string_view text);

// The parsed document of a record file (JSON, or MessagePack for an "rmp" extension). A key
// named twice in one object makes it unreadable.
Result<nlohmann::ordered_json> load_document(std::string_view path);
// The same, where only the keys in `unique_keys` may not repeat in the outermost object (every
// key anywhere when it is null); a repeat of any other key is read past, its first value kept.
Result<nlohmann::ordered_json> load_document(std::string_view path,
                                             const std::vector<std::string>* unique_keys);
// The same from the file's bytes, already read by the caller; `path` decides the format and
// names the file in failure texts.
Result<nlohmann::ordered_json> parse_document(std::string_view bytes, std::string_view path);
// Pretty JSON (or MessagePack for an "rmp" extension) of a document, written whole.
void save_document(const nlohmann::ordered_json& doc, std::string_view path);
// The same for a bookkeeping file the program can live without: a failure (a full or read-only
// disk) is an error, not a stop, and leaves no temporary file behind. The complete file is
// renamed into place.
Result<void> save_document_result(const nlohmann::ordered_json& doc, std::string_view path);

// Refuses a record's content from inside its from_json; loadp_result turns it into an error
// that names the file.
[[noreturn]] void reject(const std::string& msg);

template <class T>
Result<T> loadp_result(std::string_view path,
                       const std::vector<std::string>* unique_keys = nullptr) {
    auto doc = load_document(path, unique_keys);
    if (!doc) return std::unexpected(doc.error());
    try {
        return doc->template get<T>();
    } catch (const std::exception& e) {
        return err(
            wrap(fmt::format("fu::loadp_result from_json failed, file {}: {}", path, e.what())));
    }
}

template <class T>
T loadp(std::string_view path) {
    const std::string fln(path);
    return expect_r(loadp_result<T>(fln), fln);
}

template <class T>
void savep(const T& record, std::string_view path) {
    save_document(nlohmann::ordered_json(record), path);
}

struct stat metadata_unwrap(std::string_view path);
Time file_mtime(std::string_view path);
bool remove_file_if_exists(std::string_view path);

// The count at the head of the output of "wc -l" for `path`.
Result<std::uint64_t> wc_count(std::string_view wc_output, std::string_view path);

}  // namespace base::fu
