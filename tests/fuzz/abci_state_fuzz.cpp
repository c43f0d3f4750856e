// The node state file on any content, as JSON (the file the visor reads) or MessagePack: a
// state is read exactly when the document holds valid heights and a consensus time, the values
// are the document's, and a state written out reads back the same.

#include <cstdint>

#include "abci_state.hpp"
#include "fu.hpp"
#include "fuzz_support.hpp"

namespace {

using Json = nlohmann::ordered_json;
using net_utils::VisorAbciState;

// A non-negative integer that fits 64 bits, whatever encoding carried it.
std::optional<std::uint64_t> height(const Json& v) {
    // Unsigned storage is checked first, so a value above the int64 range, such as 2^64-1, is
    // returned as is and never read through get<std::int64_t>.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(v.get<std::int64_t>());
    // Negatives, floats, strings, null and every other kind give no height.
    return std::nullopt;
}

// What the document says, read independently of the record's own reader.
std::optional<VisorAbciState> expected(const Json& doc) {
    // freeze stays null when an object lacks that member, which makes the freeze height optional
    // there.
    const Json *initial = nullptr, *h = nullptr, *freeze = nullptr, *time = nullptr;
    if (doc.is_object()) {
        if (!doc.contains("initial_height") || !doc.contains("height") ||
            !doc.contains("consensus_time"))
            return std::nullopt;
        initial = &doc["initial_height"];
        h = &doc["height"];
        time = &doc["consensus_time"];
        if (doc.contains("scheduled_freeze_height")) freeze = &doc["scheduled_freeze_height"];
    } else if (doc.is_array() && doc.size() == 4) {
        initial = &doc[0];
        h = &doc[1];
        freeze = &doc[2];
        time = &doc[3];
    } else {
        return std::nullopt;
    }
    VisorAbciState out;
    const auto a = height(*initial), b = height(*h);
    if (!a || !b || !time->is_string()) return std::nullopt;
    out.initial_height = *a;
    out.height = *b;
    // A null freeze means no freeze height, the same as an absent one. Any other value that is not
    // a height rejects the whole document.
    if (freeze != nullptr && !freeze->is_null()) {
        const auto f = height(*freeze);
        if (!f) return std::nullopt;
        out.scheduled_freeze_height = f;
    }
    // The time must be a string that parses as ISO. A text such as "yesterday" rejects the state.
    const auto t = base::Time::parse_iso(time->get<std::string>());
    if (!t) return std::nullopt;
    out.consensus_time = *t;
    return out;
}

bool same(const VisorAbciState& a, const VisorAbciState& b) {
    return a.initial_height == b.initial_height && a.height == b.height &&
           a.scheduled_freeze_height == b.scheduled_freeze_height &&
           a.consensus_time == b.consensus_time;
}

std::string shown(const VisorAbciState& s) {
    Json j;
    net_utils::to_json(j, s);
    return j.dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    fuzz::home();
    // The low bit of the first byte picks the encoding, and the remaining bytes are the file. For
    // example, 0x01 writes MessagePack under "abci_state", and 0x00 writes JSON under
    // "visor_abci_state".
    const bool rmp = (data[0] & 1) != 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string path = net_utils::data_fln(rmp ? "abci_state" : "visor_abci_state");
    fuzz::put(std::filesystem::relative(path, fuzz::home()), text);

    // A load error is folded into nullopt, so that only whether a state was read is compared with
    // the expectation.
    const std::optional<VisorAbciState> got = rmp ? [&]() -> std::optional<VisorAbciState> {
        auto r = base::fu::loadp_result<VisorAbciState>(path);
        if (!r) return std::nullopt;
        return *r;
    }()
        : net_utils::read_abci_state();
    // The expectation is built from the document the loader itself produces. The check therefore
    // tests which fields are accepted, not the parsing.
    const auto doc = base::fu::load_document(path);
    const std::optional<VisorAbciState> want = doc ? expected(*doc) : std::nullopt;

    FUZZ_CHECK(got.has_value() == want.has_value(),
               fuzz::shown(text) + (doc ? " document " + doc->dump() : " no document") +
                   (got ? " read " + shown(*got) : " not read"));
    if (!got) return 0;
    FUZZ_CHECK(same(*got, *want), shown(*got) + " vs " + shown(*want));

    // The state is saved as JSON under a fixed name and loaded again, and it must come back with
    // equal fields.
    Json j;
    net_utils::to_json(j, *got);
    const std::string saved = (fuzz::home() / "rt/visor_abci_state.json").string();
    base::fu::save_document(j, saved);
    const auto again = base::fu::loadp_result<VisorAbciState>(saved);
    FUZZ_CHECK(again && same(*again, *got), shown(*got));
    return 0;
}
