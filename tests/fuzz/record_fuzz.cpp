// Record loading on any file: JSON with comments stripped, JSON kept whole (a node-written
// name), or MessagePack. A load gives a document or an error and never stops, except where the
// comment stripper refuses a line; a document agrees with the JSON library's own reading, and
// saving it and loading it back gives it again.

#include <cstdint>

#include "failure.hpp"
#include "fu.hpp"
#include "fuzz_support.hpp"

namespace {

using Doc = nlohmann::ordered_json;

struct Kind {
    const char* name;   // file name of the input
    const char* saved;  // file name of the round trip
    bool rmp;
    bool stripped;
};

constexpr Kind k_kinds[] = {
    {"rec.json", "rt.json", false, true},
    {"rec.rmp", "rt.RMP", true, false},
    {"x_abci_state.json", "rt_abci_state.json", false, false},
};

void check_error(const base::Error& e, std::string_view text) {
    const std::string prefix = base::short_cmd() + " @@ fu::loadp_result ";
    FUZZ_CHECK(e.msg.starts_with(prefix) && e.msg.ends_with("\n"), e.msg + fuzz::shown(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Kind& kind = k_kinds[data[0] % std::size(k_kinds)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string path = fuzz::put(kind.name, text);

    if (kind.stripped && base::valid_utf8(text) && fuzz::uncomment_refuses(text)) {
        const fuzz::Outcome out =
            fuzz::run_isolated([&] { return base::fu::load_document(path) ? 0 : 1; });
        if (out.stopped) FUZZ_CHECK(out.err.find("[line: ") != std::string::npos, out.err);
        return 0;
    }

    const auto doc = base::fu::load_document(path);
    if (!doc) {
        check_error(doc.error(), text);
        return 0;
    }

    if (!kind.rmp) {
        // Without duplicate members the library's own reading is the same document.
        const std::string json = kind.stripped ? base::fu::uncomment_json(text) : std::string(text);
        const Doc plain = Doc::parse(json, nullptr, false, true);
        FUZZ_CHECK(!plain.is_discarded() && plain == *doc,
                   fuzz::shown(text) + " read as " + doc->dump());
    }

    // A "#" in a string of a stripped file is cut on the way back in, as the stripper's rule
    // says; such a document goes back through a name that is not stripped.
    const bool hashes = kind.stripped && doc->dump().find('#') != std::string::npos;
    const std::string saved =
        (fuzz::home() / (hashes ? "rt_abci_state.json" : kind.saved)).string();
    base::fu::save_document(*doc, saved);
    const auto again = base::fu::load_document(saved);
    FUZZ_CHECK(again.has_value(), (again ? "" : again.error().msg) + fuzz::shown(text));
    if (kind.rmp) {
        // Byte for byte, so that NaN and the integer kinds count as well.
        FUZZ_CHECK(Doc::to_msgpack(*again) == Doc::to_msgpack(*doc), fuzz::shown(text));
    } else {
        FUZZ_CHECK(*again == *doc, doc->dump() + " came back as " + again->dump());
    }
    return 0;
}
