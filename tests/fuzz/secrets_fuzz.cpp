// The secrets record on any file. It loads or is unreadable, and never stops, except where the
// comment stripper refuses a line or a symbol of "onchain_schema" has a malformed half; neither
// such a stop nor the reason of an unreadable file shows any key's value. A loaded record holds
// the document's texts, and its diagnostic form shows none of them.

#include <algorithm>
#include <cstdint>

#include "fu.hpp"
#include "fuzz_support.hpp"
#include "secrets.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* k_secret_keys[] = {"slack_key",        "pager_duty_key", "ip_main_key",
                                         "ip_info_main_key", "risk_key",       "visor_remote"};

// The raw text of each `"key": "value"` in the file, found without parsing it (a refused file
// does not parse): values long enough and distinct enough to be recognised in a failure text.
std::vector<std::string> secret_values(std::string_view text) {
    std::vector<std::string> out;
    for (const char* key : k_secret_keys) {
        const std::string quoted = std::string("\"") + key + "\"";
        for (std::size_t at = text.find(quoted); at != std::string_view::npos;
             at = text.find(quoted, at + 1)) {
            std::size_t i = text.find_first_not_of(" \t\r\n", at + quoted.size());
            if (i == std::string_view::npos || text[i] != ':') continue;
            i = text.find_first_not_of(" \t\r\n", i + 1);
            if (i == std::string_view::npos || text[i] != '"') continue;
            // An unterminated value runs to the end of its line.
            std::size_t end = text.find('"', i + 1);
            if (end == std::string_view::npos) end = std::min(text.find('\n', i), text.size());
            const std::string value(text.substr(i + 1, end - i - 1));
            // Short or repeated values could be there for other reasons.
            if (value.size() < 8 || text.find(value) != text.rfind(value)) continue;
            out.push_back(value);
        }
    }
    return out;
}

bool has_schema(const base::Result<Json>& doc) {
    return doc && doc->is_object() && doc->contains("onchain_schema") &&
           (*doc)["onchain_schema"].is_object() && !(*doc)["onchain_schema"].empty();
}

void check_text(const std::optional<std::string>& field, const Json& doc, const char* key) {
    const bool given = doc.contains(key) && !doc[key].is_null();
    FUZZ_CHECK(field.has_value() == given, key);
    if (field) FUZZ_CHECK(*field == doc[key].get<std::string>(), key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using base::ApiSecrets;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = fuzz::put("pelt/api_secrets.json", text);

    const bool refused = base::valid_utf8(text) && fuzz::uncomment_refuses(text);
    const auto doc =
        refused ? base::Result<Json>(base::err("refused")) : base::fu::load_document(path);
    if (refused || has_schema(doc)) {
        const fuzz::Outcome out = fuzz::run_isolated([&] {
            const auto loaded = base::fu::loadp_result<ApiSecrets>(path);
            if (!loaded) return 1;
            // The schema is read past when any of it does not read: present means all of it did.
            if (!refused && loaded->onchain_schema) {
                for (const auto& [sym_text, version] : (*doc)["onchain_schema"].items()) {
                    if (!base::esy::Sym::from_text(sym_text) ||
                        (version != "V2" && version != "V3"))
                        return 2;
                }
            }
            return 0;
        });
        if (out.stopped) {
            for (const std::string& secret : secret_values(text))
                FUZZ_CHECK(out.err.find(secret) == std::string::npos,
                           "the stop shows " + fuzz::shown(secret) + ":\n" + out.err);
        }
        FUZZ_CHECK(out.stopped || out.exit_code != 2, "a schema half read: " + fuzz::shown(text));
        if (!refused && !out.stopped && out.exit_code == 0) {
            // The schema is a key the visor never reads: kept only when every entry reads in
            // full, dropped otherwise, never half read.
            const auto loaded = base::fu::loadp_result<ApiSecrets>(path);
            FUZZ_CHECK(loaded.has_value(), fuzz::shown(text));
            if (loaded->onchain_schema)
                FUZZ_CHECK(loaded->onchain_schema->size() == (*doc)["onchain_schema"].size(),
                           fuzz::shown(text));
        }
        return 0;
    }

    const auto secrets = base::fu::loadp_result<ApiSecrets>(path);
    if (!secrets) {
        // The reason is shown to the operator when the file cannot be read.
        for (const std::string& secret : secret_values(text))
            FUZZ_CHECK(secrets.error().msg.find(secret) == std::string::npos,
                       "the error shows " + fuzz::shown(secret) + ": " + secrets.error().msg);
        return 0;
    }
    FUZZ_CHECK(doc && doc->is_object(), fuzz::shown(text));
    check_text(secrets->slack_key, *doc, "slack_key");
    check_text(secrets->mainnet_slack_channel, *doc, "mainnet_slack_channel");
    check_text(secrets->testnet_slack_channel, *doc, "testnet_slack_channel");
    check_text(secrets->sandbox_slack_channel, *doc, "sandbox_slack_channel");
    check_text(secrets->visor_remote, *doc, "visor_remote");
    const std::string diag = secrets->diag();
    for (const std::string& secret : secret_values(text))
        FUZZ_CHECK(diag.find(secret) == std::string::npos, diag);
    return 0;
}
