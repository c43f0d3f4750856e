#include "fu.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "dirs.hpp"
#include "io.hpp"
#include "shell.hpp"
#include "upkeep.hpp"

namespace base::fu {

namespace {

Result<std::string> read_text(const std::string& fln) {
    auto bytes = read_file(fln);
    if (!bytes) return bytes;
    if (auto bad = utf8_error(*bytes)) return err(*bad);
    return bytes;
}

// What stands at a path, as an error text says it.
std::string kind_text(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a plain entry";
}

// Why a record file cannot be read; `missing` when nothing at all is there.
struct Unreadable {
    bool missing = false;
    std::string reason;
};

std::unexpected<Unreadable> unreadable(std::string reason) {
    return std::unexpected(Unreadable{false, std::move(reason)});
}

// The bytes of a record file: a regular file, looked at before it is opened so that no device is
// ever opened, opened without blocking so that a FIFO put there in between holds nobody, and
// refused from its size before a byte is read.
std::expected<std::string, Unreadable> read_record(const std::string& path, std::size_t max_bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int code = errno;
        if (code == ELOOP) return unreadable("a link loop");
        if (code != ENOENT && code != ENOTDIR) return unreadable(os_error(code));
        struct stat link {};
        if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            return unreadable("a dangling link");
        return std::unexpected(Unreadable{true, ""});
    }
    if (!S_ISREG(st.st_mode)) return unreadable(kind_text(st.st_mode) + ", not a regular file");
    int raw = -1;
    do {
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (raw < 0 && errno == EINTR);
    const UniqueFd fd(raw);
    if (!fd.valid()) return unreadable(errno == ELOOP ? "a link loop" : os_error(errno));
    if (::fstat(fd.get(), &st) != 0) return unreadable(os_error(errno));
    if (!S_ISREG(st.st_mode)) return unreadable(kind_text(st.st_mode) + ", not a regular file");
    const std::string too_large = fmt::format("larger than {} bytes", max_bytes);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return unreadable(too_large);
    std::string out;
    if (auto r = read_to_end(fd.get(), out, max_bytes); !r) return unreadable(r.error().msg);
    // It may have grown since the look at its size.
    if (out.size() > max_bytes) return unreadable(too_large);
    return out;
}

// Why what stands at `path` may not be replaced by a write, if it may not.
std::optional<std::string> not_replaceable(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
    return fmt::format("{} is {}, not a regular file: left as it is", path, kind_text(st.st_mode));
}

// Makes a rename in `dir` durable; best effort, since the new file is in place either way.
void sync_dir(const std::string& dir) {
    const UniqueFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) (void)::fsync(fd.get());
}

Result<struct stat> stat_of(const std::string& fln) {
    struct stat st {};
    if (::stat(fln.c_str(), &st) != 0) return err(os_error(errno));
    return st;
}

// The extension is what follows the last "." of the last component; a leading "." alone
// (a hidden file) does not start one.
bool is_rmp(std::string_view path) {
    const auto file = file_name(path);
    if (!file) return false;
    const std::string_view name = *file;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    return ext.size() == 3 && (ext[0] | 0x20) == 'r' && (ext[1] | 0x20) == 'm' &&
           (ext[2] | 0x20) == 'p';
}

// Files the node writes carry "#" inside strings and never comments.
bool keeps_hashes(std::string_view path) {
    return path.find("abci_state") != std::string_view::npos ||
           path.find("z_binary_strings.json") != std::string_view::npos;
}

constexpr std::size_t k_max_depth = 128;

using Doc = nlohmann::ordered_json;

// Builds a document from parser events, refusing what the plain parser lets through: a member
// named twice (the last one would silently win) and nesting beyond k_max_depth.
class DocBuilder {
  public:
    Doc root;
    std::string error;

    bool null() { return put(nullptr) != nullptr; }
    bool boolean(bool v) { return put(v) != nullptr; }
    bool number_integer(Doc::number_integer_t v) { return put(v) != nullptr; }
    bool number_unsigned(Doc::number_unsigned_t v) { return put(v) != nullptr; }
    bool number_float(Doc::number_float_t v, const Doc::string_t&) { return put(v) != nullptr; }
    bool string(Doc::string_t& v) { return put(std::move(v)) != nullptr; }
    bool binary(Doc::binary_t& v) { return put(Doc::binary(std::move(v))) != nullptr; }
    bool start_object(std::size_t) { return open(Doc::object()); }
    bool start_array(std::size_t) { return open(Doc::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Keys that may not repeat; absent means every key.
    const std::vector<std::string>* unique_keys = nullptr;

    bool key(Doc::string_t& k) {
        Doc& obj = *open_.back();
        if (obj.contains(k)) {
            const bool refused =
                unique_keys == nullptr ||
                (open_.size() == 1 &&
                 std::find(unique_keys->begin(), unique_keys->end(), k) != unique_keys->end());
            if (refused) {
                error = fmt::format("duplicate field `{}`", k);
                return false;
            }
            // Read past: the first value stays, the repeat lands where nobody looks.
            slot_ = &discarded_.emplace_back();
            return true;
        }
        slot_ = &obj[k];
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string& last_token, const Exception& ex) {
        error = without_token(ex.what(), last_token);
        return false;
    }

  private:
    // Open containers, outermost first. Only the innermost one grows, so the pointers to the
    // others stay valid.
    std::vector<Doc*> open_;
    Doc* slot_ = nullptr;
    // Values of repeated keys that are read past; a deque keeps their addresses stable.
    std::deque<Doc> discarded_;

    // The parser's text quotes what it read last, which may be a secret: keep line and column.
    static std::string without_token(std::string msg, const std::string& token) {
        constexpr std::string_view marker = "last read: '";
        const std::size_t at = msg.find(marker);
        if (at == std::string::npos) return msg;
        const std::size_t from = at + marker.size();
        if (msg.compare(from, token.size(), token) == 0 && from + token.size() < msg.size()) {
            msg.replace(at, marker.size() + token.size() + 1, "value not shown");
        } else {
            msg.resize(at);
            msg += "value not shown";
        }
        return msg;
    }

    Doc* put(Doc v) {
        if (open_.empty()) {
            root = std::move(v);
            return &root;
        }
        Doc& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(v));
            return &top.back();
        }
        *slot_ = std::move(v);
        return slot_;
    }
    bool open(Doc v) {
        if (open_.size() >= k_max_depth) {
            error =
                fmt::format("recursion limit exceeded: more than {} nested levels", k_max_depth);
            return false;
        }
        open_.push_back(put(std::move(v)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }
};

Result<Doc> parse_doc(std::string_view bytes, nlohmann::json::input_format_t format,
                      const std::vector<std::string>* unique_keys = nullptr) {
    DocBuilder builder;
    builder.unique_keys = unique_keys;
    try {
        if (!Doc::sax_parse(bytes, &builder, format, true, true)) return err(builder.error);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    return std::move(builder.root);
}

// A document in a failure text.
struct DocDiag {
    const Doc& doc;
    std::string diag() const { return doc.dump(-1, ' ', false, Doc::error_handler_t::replace); }
};

Result<std::string> encode(const Doc& doc, bool rmp) {
    try {
        if (!rmp) return doc.dump(2);
        const std::vector<std::uint8_t> bytes = Doc::to_msgpack(doc);
        return std::string(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

// The member name a line begins with ("  \"slack_key\": ..." gives slack_key), or the empty text.
std::string json_key_of(std::string_view line) {
    const std::size_t open = line.find_first_not_of(" \t\r{,");
    if (open == std::string_view::npos || line[open] != '"') return "";
    std::size_t i = open + 1;
    while (i < line.size() && line[i] != '"') i += line[i] == '\\' ? 2 : 1;
    if (i >= line.size()) return "";
    const std::size_t colon = line.find_first_not_of(" \t", i + 1);
    if (colon == std::string_view::npos || line[colon] != ':') return "";
    return std::string(line.substr(open + 1, i - open - 1));
}

}  // namespace

std::string tmp(std::string_view name) {
    const std::string fln(name);
    for (const std::string_view bad_prefix : {std::string_view("/"), std::string_view("tmp")}) {
        expect_b(!fln.starts_with(bad_prefix), bad_prefix, fln);
    }
    std::string path = pelt_dir() + "/tmp/" + fln;
    ensure_parent_dirs(path);
    return path;
}

void mv(std::string_view from, std::string_view to) {
    const std::string src(from);
    expect_b(fod_exists(src), src);
    // "--": a path that begins with "-" is still a path.
    Shell::from_args({"mv", "--", src, std::string(to)}, true).wait_check();
}

Result<void> write_atomically(const std::string& path, std::string_view bytes, AtomicWrite how) {
    if (auto refused = not_replaceable(path)) return err(*refused);
    // Beside the destination, so that the rename stays on one file system; a name nobody can
    // guess, created exclusively, so that nothing planted there is written through.
    const std::string staged = fmt::format("{}.{}.tmp", path, unique_name());
    int raw = -1;
    do {
        raw = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     how.mode.value_or(0666));
    } while (raw < 0 && errno == EINTR);
    UniqueFd fd(raw);
    // The texts name the destination only: a failure that repeats reads the same each time.
    if (!fd.valid()) return err(fmt::format("cannot write {}: {}", path, os_error(errno)));
    const auto fail = [&](std::string_view what, int code) -> Result<void> {
        ::unlink(staged.c_str());
        return err(fmt::format("cannot {} {}: {}", what, path, os_error(code)));
    };
    if (how.mode && ::fchmod(fd.get(), *how.mode) != 0) return fail("set the mode of", errno);
    if (!base::write_all(fd.get(), bytes)) return fail("write", errno);
    if (how.durable && ::fsync(fd.get()) != 0) return fail("flush", errno);
    if (fd.close() != 0) return fail("write", errno);
    // Looked at again: what was put there during the write is refused as well.
    if (auto refused = not_replaceable(path)) {
        ::unlink(staged.c_str());
        return err(*refused);
    }
    if (::rename(staged.c_str(), path.c_str()) != 0) return fail("rename", errno);
    if (how.durable) sync_dir(dirname(path));
    return {};
}

void write_bytes_to_file(std::string_view bytes, std::string_view path) {
    const std::string fln(path);
    ensure_parent_dirs(fln);
    expect_r(write_atomically(fln, bytes, {.mode = std::nullopt, .durable = true}), fln);
}

std::string read_file_to_string(std::string_view path) {
    const std::string fln(path);
    return expect_r(read_text(fln), fln);
}

std::string uncomment_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    std::size_t line_no = 0;
    for (;;) {
        ++line_no;
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string line(text.substr(start, end - start));
        const std::size_t marker = line.find('#');
        if (marker == std::string::npos) {
            out += line;
        } else {
            // A quote after the marker means the "#" may sit inside a string: cutting there
            // would silently change a value. The line itself may hold a token, so the failure
            // names it by number and key only.
            if (!trim(line).starts_with('#')) {
                const bool quote_after = line.find('"', marker) != std::string::npos;
                const std::string key = quote_after ? json_key_of(line) : std::string();
                expect_b(!quote_after, line_no, key);
            }
            out.append(line, 0, marker);
        }
        if (end == text.size()) break;
        out += '\n';
        start = end + 1;
    }
    return out;
}

Result<nlohmann::ordered_json> load_document(std::string_view fln) {
    return load_document(fln, nullptr);
}

Result<nlohmann::ordered_json> load_document(std::string_view fln,
                                             const std::vector<std::string>* unique_keys,
                                             std::size_t max_bytes) {
    std::string path(fln);
    if (path.starts_with("~/")) path = home_dir() + path.substr(1);
    auto bytes = read_record(path, max_bytes);
    if (!bytes && bytes.error().missing) return err(wrap("fu::loadp_result missing file " + path));
    if (is_rmp(path)) {
        if (!bytes) {
            return err(wrap(
                fmt::format("fu::loadp_result failed, file {}: {}", path, bytes.error().reason)));
        }
        auto doc = parse_doc(*bytes, nlohmann::json::input_format_t::msgpack);
        if (!doc) {
            return err(wrap(fmt::format("fu::loadp_result from_msgpack failed, file {}: {}", path,
                                        doc.error().msg)));
        }
        return doc;
    }
    const auto read_failed = [&](std::string_view reason) {
        return err(
            wrap(fmt::format("fu::loadp_result read_to_string failed, file {}: {}", path, reason)));
    };
    if (!bytes) return read_failed(bytes.error().reason);
    if (auto bad = utf8_error(*bytes)) return read_failed(*bad);
    const std::string json = keeps_hashes(path) ? std::move(*bytes) : uncomment_json(*bytes);
    auto doc = parse_doc(json, nlohmann::json::input_format_t::json, unique_keys);
    if (!doc) {
        return err(wrap(
            fmt::format("fu::loadp_result parse_json failed, file {}: {}", path, doc.error().msg)));
    }
    return doc;
}

Result<nlohmann::ordered_json> parse_document(std::string_view bytes, std::string_view path) {
    if (is_rmp(path)) {
        auto doc = parse_doc(bytes, nlohmann::json::input_format_t::msgpack);
        if (!doc) {
            return err(wrap(fmt::format("fu::parse_document from_msgpack failed, file {}: {}", path,
                                        doc.error().msg)));
        }
        return doc;
    }
    if (auto bad = utf8_error(bytes))
        return err(wrap(fmt::format("fu::parse_document not text, file {}: {}", path, *bad)));
    const std::string json = keeps_hashes(path) ? std::string(bytes) : uncomment_json(bytes);
    auto doc = parse_doc(json, nlohmann::json::input_format_t::json);
    if (!doc) {
        return err(wrap(fmt::format("fu::parse_document parse_json failed, file {}: {}", path,
                                    doc.error().msg)));
    }
    return doc;
}

void save_document(const nlohmann::ordered_json& doc, std::string_view path) {
    const std::string fln(path);
    if (fln == "/dev/null") return;
    const DocDiag data{doc};
    const std::string bytes = expect_r(encode(doc, is_rmp(fln)), data);
    ensure_parent_dirs(fln);
    write_bytes_to_file(bytes, fln);
}

Result<void> save_document_result(const nlohmann::ordered_json& doc, std::string_view path) {
    const std::string fln(path);
    if (fln == "/dev/null") return {};
    auto bytes = encode(doc, is_rmp(fln));
    if (!bytes) return std::unexpected(bytes.error());
    if (auto made = create_dirs(dirname(fln)); !made)
        return err(fmt::format("writing {}: {}", fln, made.error().msg));
    return write_atomically(fln, *bytes, {.mode = std::nullopt, .durable = true});
}

struct stat metadata_unwrap(std::string_view path) {
    const std::string fln(path);
    return expect_r(stat_of(fln), fln);
}

Time file_mtime(std::string_view path) {
    const std::string fln(path);
    const struct stat st = metadata_unwrap(fln);
    // Whole seconds; the nanoseconds field is never negative, so a negative second count is a
    // time before 1970.
    const std::int64_t secs = st.st_mtim.tv_sec;
    expect_b(secs >= 0, fln, secs);
    expect_b(secs <= std::numeric_limits<std::uint32_t>::max(), fln, secs);
    return Time::from_unix_secs(static_cast<std::uint32_t>(secs));
}

Result<std::uint64_t> wc_count(std::string_view wc_output, std::string_view path) {
    constexpr std::string_view ws = " \t\n\r\v\f";
    const std::size_t begin = wc_output.find_first_not_of(ws);
    if (begin == std::string_view::npos) {
        return err(fmt::format("fu::file_n_lines empty wc output {}", path));
    }
    const std::string_view word =
        wc_output.substr(begin, wc_output.find_first_of(ws, begin) - begin);
    std::string_view digits = word;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    const auto n = parse_decimal<std::uint64_t>(digits);
    if (n) return *n;
    if (n.error() == DecimalError::too_large) {
        return err(fmt::format("number too large to fit in target type: {:?} (wc output of {})",
                               word, path));
    }
    return err(fmt::format("invalid digit found in {:?} (wc output of {})", word, path));
}

void reject(const std::string& msg) {
    throw std::invalid_argument(msg);
}

bool remove_file_if_exists(std::string_view path) {
    const std::string fln(path);
    if (!file_exists(fln)) return false;
    if (::unlink(fln.c_str()) == 0) return true;
    upkeep();
    expect_b(!file_exists(fln), fln);
    return true;
}

}  // namespace base::fu
