#pragma once
// File utilities: the one place that touches the file system by path. The checks and names
// that the shell and the host directories need as well are in paths.hpp, below them.

#include <sys/stat.h>

#include <cstddef>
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

// How write_atomically makes the new file.
struct AtomicWrite {
    // Permissions whatever the umask (a file another user reads); else 0666 less the umask.
    std::optional<mode_t> mode;
    // On disk, the rename included, before the call returns.
    bool durable = false;
};
// Replaces the regular file at `path` (or makes it) in one rename of a complete file staged
// beside it, so a reader sees the old or the new content, never a part. The staged file is
// created afresh under an unpredictable name and never through a link; what stands at `path`
// and is not a regular file (a link, a device, a FIFO, a directory) is not ours to replace: it is
// left as it is and the write refused. Every error names the path; nothing staged stays behind.
Result<void> write_atomically(const std::string& path, std::string_view bytes,
                              AtomicWrite how = {});

// The content arrives at `path` in one move of a complete file; a failure is a fatal stop.
void write_bytes_to_file(std::string_view bytes, std::string_view path);
std::string read_file_to_string(std::string_view path);

std::string uncomment_json(std::string_view text);

// More than any hand-edited record file of the host holds.
inline constexpr std::size_t k_record_max_bytes = std::size_t{1} << 20;

// The parsed document of a record file (JSON, or MessagePack for an "rmp" extension). A key
// named twice in one object makes it unreadable. Only a regular file of at most
// k_record_max_bytes is read, opened without blocking; anything else is an error that says what
// stands there (a link loop, a dangling link, a FIFO, too large), and only nothing at all is a
// "missing file".
Result<nlohmann::ordered_json> load_document(std::string_view path);
// The same, where only the keys in `unique_keys` may not repeat in the outermost object (every
// key anywhere when it is null); a repeat of any other key is read past, its first value kept.
// A file larger than `max_bytes` is refused from its size, unread.
Result<nlohmann::ordered_json> load_document(std::string_view path,
                                             const std::vector<std::string>* unique_keys,
                                             std::size_t max_bytes = k_record_max_bytes);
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
Result<T> loadp_result(std::string_view path, const std::vector<std::string>* unique_keys = nullptr,
                       std::size_t max_bytes = k_record_max_bytes) {
    auto doc = load_document(path, unique_keys, max_bytes);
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
