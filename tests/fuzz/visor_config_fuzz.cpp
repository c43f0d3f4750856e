// "visor.json" on any content: the configuration loads exactly when the document is an object
// whose "chain" is one of the four names, the loaded chain is that name, and a saved
// configuration loads back the same.

#include <cstdint>

#include "fu.hpp"
#include "fuzz_support.hpp"
#include "visor_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using net_utils::VisorConfig;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string path = fuzz::put("exe/visor.json", text);

    if (base::valid_utf8(text) && fuzz::uncomment_refuses(text)) {
        const fuzz::Outcome out =
            fuzz::run_isolated([&] { return base::fu::loadp_result<VisorConfig>(path) ? 0 : 1; });
        if (out.stopped) FUZZ_CHECK(out.err.find("[line: ") != std::string::npos, out.err);
        return 0;
    }

    const auto config = base::fu::loadp_result<VisorConfig>(path);
    const auto doc = base::fu::load_document(path);
    const nlohmann::ordered_json* chain = nullptr;
    if (doc && doc->is_object() && doc->contains("chain")) chain = &(*doc)["chain"];
    const bool named = chain != nullptr && chain->is_string() &&
                       base::parse_qv_chain(chain->get<std::string>()).has_value();
    FUZZ_CHECK(config.has_value() == named,
               fuzz::shown(text) + (config ? "" : " -> " + config.error().msg));
    if (!config) {
        FUZZ_CHECK(config.error().msg.find(path) != std::string::npos, config.error().msg);
        return 0;
    }
    FUZZ_CHECK(base::to_text(config->chain) == chain->get<std::string>(), fuzz::shown(text));

    const std::string saved = (fuzz::home() / "exe2/visor.json").string();
    base::fu::save_document(nlohmann::ordered_json{{"chain", base::to_text(config->chain)}}, saved);
    const auto again = base::fu::loadp_result<VisorConfig>(saved);
    FUZZ_CHECK(again && again->chain == config->chain, fuzz::shown(text));
    return 0;
}
