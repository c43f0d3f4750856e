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

Result<void> write_all(const std::string& fln, std::string_view bytes) {
    UniqueFd fd(::open(fln.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0) return err(os_error(errno));
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err(os_error(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd.close() != 0) return err(os_error(errno));
    return {};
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

void write_bytes_to_file(std::string_view bytes, std::string_view path) {
    const std::string fln(path);
    const std::string tmp_fln = tmp("fu_write_string_to_file_tmp/" + unique_name());
    expect_r(write_all(tmp_fln, bytes), tmp_fln, fln);
    ensure_parent_dirs(fln);
    mv(tmp_fln, fln);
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
                                             const std::vector<std::string>* unique_keys) {
    std::string path(fln);
    if (path.starts_with("~/")) path = home_dir() + path.substr(1);
    if (!file_exists(path)) return err(wrap("fu::loadp_result missing file " + path));
    if (is_rmp(path)) {
        auto bytes = read_file(path);
        if (!bytes) {
            return err(
                wrap(fmt::format("fu::loadp_result failed, file {}: {}", path, bytes.error().msg)));
        }
        auto doc = parse_doc(*bytes, nlohmann::json::input_format_t::msgpack);
        if (!doc) {
            return err(wrap(fmt::format("fu::loadp_result from_msgpack failed, file {}: {}", path,
                                        doc.error().msg)));
        }
        return doc;
    }
    auto text = read_text(path);
    if (!text) {
        return err(wrap(fmt::format("fu::loadp_result read_to_string failed, file {}: {}", path,
                                    text.error().msg)));
    }
    const std::string json = keeps_hashes(path) ? std::move(*text) : uncomment_json(*text);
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
    const std::string tmp_dir = pelt_dir() + "/tmp/fu_write_string_to_file_tmp";
    if (auto made = create_dirs(tmp_dir); !made) return made;
    const std::string tmp_fln = tmp_dir + "/" + unique_name();
    const auto fail = [&](std::string why) -> Result<void> {
        ::unlink(tmp_fln.c_str());
        return err(fmt::format("writing {}: {}", fln, why));
    };
    if (auto written = write_all(tmp_fln, *bytes); !written) return fail(written.error().msg);
    if (auto made = create_dirs(dirname(fln)); !made) return fail(made.error().msg);
    if (::rename(tmp_fln.c_str(), fln.c_str()) != 0) return fail(os_error(errno));
    return {};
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
