/*
 * Turns the host-identity enums into their text forms and back through tables kept in enum order,
 * reads the host's static configuration JSON, and settles the host type once, when the single
 * `Constants` object is first built. Hosts whose static name is not a scratch name report their
 * identity straight from that configuration, with no lock. Scratch hosts keep a changeable
 * identity, and every host keeps its start-up settings, in a mutex-guarded area reached only
 * through `mut_constants`. That accessor counts labelled accesses and writes a warning to standard
 * error once they pile up, and a thread-local counter records whether the calling thread holds the
 * lock. `set_aws` and `set_d_settings` write into that area, and `build_mode` caches a value
 * derived from the host type at its first call.
 */
#include "c.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "dirs.hpp"
#include "fu.hpp"
#include "io.hpp"

namespace base {

namespace {

// Entry i is the text of the `AwsName` whose value is i: `text` indexes this table by the enum
// value and `from_texts` casts a found position back to the enum, so the order here must follow
// the enum's declaration exactly.
constexpr std::array<std::string_view, n_aws_names> aws_name_texts{"Ec",
                                                                   "DummyTokyo",
                                                                   "DummyTokyo2",
                                                                   "GaOnchain",
                                                                   "GbOnchain",
                                                                   "NodeTestnet",
                                                                   "NodeTestnet2",
                                                                   "NodeTestnet3",
                                                                   "NodeTestnet4",
                                                                   "Ea",
                                                                   "Ea2",
                                                                   "EaMm",
                                                                   "Eb",
                                                                   "Ed",
                                                                   "Ee",
                                                                   "SoloTestnet",
                                                                   "SoloMainnet",
                                                                   "LockerTestnet",
                                                                   "LockerMainnet",
                                                                   "ExplorerTestnet",
                                                                   "Sa",
                                                                   "Sb",
                                                                   "Sc",
                                                                   "Sd",
                                                                   "WebSandbox",
                                                                   "SoloSandbox",
                                                                   "NvTestnet",
                                                                   "NvTestnet2",
                                                                   "JoinMainnet",
                                                                   "FBinSpot",
                                                                   "FBinSpot2",
                                                                   "FBinSpot3",
                                                                   "FBinSpot4",
                                                                   "FBinSpot5",
                                                                   "FBinSpot6",
                                                                   "FBinSpot7",
                                                                   "FBinSpot8",
                                                                   "FBinPerp",
                                                                   "FBinPerp2",
                                                                   "FOkexSpot",
                                                                   "FOkexSpot2",
                                                                   "FOkexPerp",
                                                                   "FHuobiSpot",
                                                                   "FHuobiSpot2",
                                                                   "FHuobiSpot3",
                                                                   "FHuobiSpot4",
                                                                   "FHuobiPi",
                                                                   "FHuobiPerp",
                                                                   "FCobSpot",
                                                                   "FKraSpot",
                                                                   "FBybitSpot",
                                                                   "ScratchDummy",
                                                                   "ScratchCron",
                                                                   "OBinSpot",
                                                                   "FQvPerp",
                                                                   "GaQvPerp",
                                                                   "GaQvPerp2",
                                                                   "GaQvPerp3",
                                                                   "GbQvPerp",
                                                                   "GbQvPerp2",
                                                                   "GbQvPerp3",
                                                                   "GcQvPerp",
                                                                   "GcQvPerp2",
                                                                   "GdQvPerp",
                                                                   "GdQvPerp2",
                                                                   "GsQvPerp",
                                                                   "EaQvPerp",
                                                                   "EbQvPerp"};

// Same rule as the name table: position i is the text of `AwsType` value i.
constexpr std::array<std::string_view, n_aws_types> aws_type_texts{
    "Trading", "QvNetwork", "Feed", "SummaryServer", "Proxy", "Scratch"};

// Position i is the text of `Exch` value i, matching the enum's order.
constexpr std::array<std::string_view, n_exchs> exch_texts{
    "BinSpot", "BinPerp", "OkexSpot", "OkexPerp", "HuobiSpot", "HuobiPerp", "HuobiPi",
    "CobSpot", "KraSpot", "QvPerp",   "Onchain",  "BybitPerp", "BybitSpot", "QvSpot"};

// Linear search, and the position found becomes the enum value: for the name table, "Ea" sits at
// position 9 and so yields `AwsName::Ea`. The match is exact and case-sensitive. An unknown text
// yields an error that quotes it, for example `unknown Exch "binspot"`.
template <class E, std::size_t N>
Result<E> from_texts(const std::array<std::string_view, N>& texts, std::string_view what,
                     std::string_view t) {
    const auto it = std::find(texts.begin(), texts.end(), t);
    if (it == texts.end()) return err(fmt::format("unknown {} {:?}", what, t));
    return static_cast<E>(it - texts.begin());
}

// A non-string value throws nlohmann's type_error 302, and a string that does not parse throws
// other_error 501 carrying the parse message, so `get<AwsName>()` and `get<Exch>()` fail the way
// any other nlohmann conversion does.
template <class E, class J>
E enum_from_json(const J& j, Result<E> (*parse)(std::string_view)) {
    if (!j.is_string()) throw J::type_error::create(302, "expected a name text", &j);
    auto parsed = parse(j.template get_ref<const std::string&>());
    if (!parsed) throw J::other_error::create(501, parsed.error().msg, &j);
    return *parsed;
}

// The only keys `from_json(StaticConfig)` accepts. A member added to `StaticConfig` must be listed
// here too, or every file that contains it is refused.
constexpr std::array<std::string_view, 9> static_config_keys{
    "aws_name",       "home_exch",     "apis",        "master_apis", "version",
    "master_version", "master_length", "master_time", "build_time"};

// A missing key and an explicit null both give no value. Any other value goes through `get<T>`,
// which throws when its type does not fit, for example a number where an `Exch` text is expected.
template <class T>
std::optional<T> optional_member(const nlohmann::ordered_json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    return it->template get<T>();
}

// Missing or null gives no value. Anything present that is not a JSON object, even an array or a
// string, throws type_error 302 naming the key.
std::optional<nlohmann::ordered_json> optional_object(const nlohmann::ordered_json& j,
                                                      const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_object())
        throw nlohmann::ordered_json::type_error::create(302, fmt::format("{} must be a map", key),
                                                         &*it);
    return *it;
}

// Accepts only values nlohmann stores as unsigned. A non-negative integer literal such as 5
// passes, while -5 or 5.0 throws type_error 302.
std::optional<std::uint64_t> optional_u64(const nlohmann::ordered_json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_number_unsigned())
        throw nlohmann::ordered_json::type_error::create(
            302, fmt::format("{} must be an unsigned integer", key), &*it);
    return it->template get<std::uint64_t>();
}

// With no readable or valid file, the default `StaticConfig` stands: static name `NvTestnet` and
// no home exchange. `host_type` then returns QvNetwork without looking for the name file.
StaticConfig load_static_config(const std::string& code_dir) {
    // A host without the file (or with one this program cannot read) is a plain test host.
    auto loaded = fu::loadp_result<StaticConfig>(code_dir + "/static_config");
    return loaded ? std::move(*loaded) : StaticConfig{};
}

// A missing file is an error naming the path. The content is trimmed before lookup, so a trailing
// newline in the file does not make the name unknown.
Result<AwsName> read_aws_name_file(const std::string& aws_name_fln) {
    if (!fu::file_exists(aws_name_fln))
        return err(fmt::format("missing aws_name file {:?}", aws_name_fln));
    const std::string content = fu::read_file_to_string(aws_name_fln);
    return aws_name_from_text(trim(content));
}

// The host type as the files say; a network host is recognised without any "aws_name" file.
AwsType host_type(const StaticConfig& static_config, const std::string& aws_name_fln) {
    // A host whose static config names a home exchange must not also have a name file: finding one
    // ends the process. Its type comes from the static name alone.
    if (static_config.home_exch) {
        if (fu::file_exists(aws_name_fln))
            fatal_plain("assertion failed: !fu::file_exists(&aws_name_fln())");
        return default_aws_type(static_config.aws_name);
    }
    // The default static name is recognised without any name file.
    if (static_config.aws_name == AwsName::NvTestnet) return AwsType::QvNetwork;
    // Every other host must have a name file whose name equals the static one, and the host's type
    // is taken from the file's name.
    const AwsName file_aws_name = expect_r(read_aws_name_file(aws_name_fln), aws_name_fln);
    expect_b(file_aws_name == static_config.aws_name, file_aws_name, static_config.aws_name);
    return default_aws_type(file_aws_name);
}

// Per-thread count of live `MutAccess` objects, raised in the constructor and lowered in the
// destructor. Because each such object holds the one mutex, a non-zero value means this thread
// holds the lock.
thread_local int held_here = 0;

}  // namespace

// `at` throws std::out_of_range for an enum value beyond the table, instead of reading past its
// end.
std::string_view text(AwsName name) {
    return aws_name_texts.at(static_cast<std::size_t>(name));
}
std::string_view text(AwsType type) {
    return aws_type_texts.at(static_cast<std::size_t>(type));
}
std::string_view text(Exch exch) {
    return exch_texts.at(static_cast<std::size_t>(exch));
}

// The three parsers differ only in table and in the type word used in the error text.
Result<AwsName> aws_name_from_text(std::string_view t) {
    return from_texts<AwsName>(aws_name_texts, "AwsName", t);
}
Result<AwsType> aws_type_from_text(std::string_view t) {
    return from_texts<AwsType>(aws_type_texts, "AwsType", t);
}
Result<Exch> exch_from_text(std::string_view t) {
    return from_texts<Exch>(exch_texts, "Exch", t);
}

// Relies on the enum's order. Values 0 to 28 (Ec through JoinMainnet) are QvNetwork, 29 to 50
// (FBinSpot through FBybitSpot) are Feed, 51 and 52 are Scratch, 53 (OBinSpot) is QvNetwork and 54
// (FQvPerp) is Feed. Everything after that, such as GbQvPerp at 58, is Trading. SummaryServer and
// Proxy are never returned, and inserting a name in the enum shifts these ranges.
AwsType default_aws_type(AwsName name) {
    const auto i = static_cast<std::size_t>(name);
    if (i <= static_cast<std::size_t>(AwsName::JoinMainnet)) return AwsType::QvNetwork;
    if (i <= static_cast<std::size_t>(AwsName::FBybitSpot)) return AwsType::Feed;
    if (is_scratch_name(name)) return AwsType::Scratch;
    if (name == AwsName::OBinSpot) return AwsType::QvNetwork;
    if (name == AwsName::FQvPerp) return AwsType::Feed;
    return AwsType::Trading;
}

// Gives the home exchange `set_aws` stores for a name set at run time. Names outside these cases,
// including every QvNetwork name except OBinSpot, get none. Onchain, BybitPerp and QvSpot are
// never returned.
std::optional<Exch> exch_of(AwsName name) {
    using enum AwsName;
    switch (name) {
        case FBinSpot:
        case FBinSpot2:
        case FBinSpot3:
        case FBinSpot4:
        case FBinSpot5:
        case FBinSpot6:
        case FBinSpot7:
        case FBinSpot8:
        case OBinSpot:
            return Exch::BinSpot;
        case FBinPerp:
        case FBinPerp2:
            return Exch::BinPerp;
        case FOkexSpot:
        case FOkexSpot2:
            return Exch::OkexSpot;
        case FOkexPerp:
            return Exch::OkexPerp;
        case FHuobiSpot:
        case FHuobiSpot2:
        case FHuobiSpot3:
        case FHuobiSpot4:
            return Exch::HuobiSpot;
        case FHuobiPi:
            return Exch::HuobiPi;
        case FHuobiPerp:
            return Exch::HuobiPerp;
        case FCobSpot:
            return Exch::CobSpot;
        case FKraSpot:
            return Exch::KraSpot;
        case FBybitSpot:
            return Exch::BybitSpot;
        case FQvPerp:
        case GaQvPerp:
        case GaQvPerp2:
        case GaQvPerp3:
        case GbQvPerp:
        case GbQvPerp2:
        case GbQvPerp3:
        case GcQvPerp:
        case GcQvPerp2:
        case GdQvPerp:
        case GdQvPerp2:
        case GsQvPerp:
        case EaQvPerp:
        case EbQvPerp:
            return Exch::QvPerp;
        default:
            return std::nullopt;
    }
}

bool is_scratch_name(AwsName name) {
    return name == AwsName::ScratchDummy || name == AwsName::ScratchCron;
}

// One overload for each nlohmann document kind, so the enums convert from both plain and ordered
// JSON.
void from_json(const nlohmann::json& j, AwsName& name) {
    name = enum_from_json<AwsName>(j, aws_name_from_text);
}
void from_json(const nlohmann::ordered_json& j, AwsName& name) {
    name = enum_from_json<AwsName>(j, aws_name_from_text);
}
void from_json(const nlohmann::json& j, Exch& exch) {
    exch = enum_from_json<Exch>(j, exch_from_text);
}
void from_json(const nlohmann::ordered_json& j, Exch& exch) {
    exch = enum_from_json<Exch>(j, exch_from_text);
}

// The checks run in a fixed order: the value must be an object, then every key must be known, then
// aws_name must be present. Only then are the members read. `config` is assigned only at the end,
// so a throw at any step leaves it unchanged.
void from_json(const nlohmann::ordered_json& j, StaticConfig& config) {
    if (!j.is_object())
        throw nlohmann::ordered_json::type_error::create(302, "static_config must be an object",
                                                         &j);
    for (const auto& [key, value] : j.items()) {
        if (std::find(static_config_keys.begin(), static_config_keys.end(), key) ==
            static_config_keys.end())
            throw nlohmann::ordered_json::other_error::create(
                501, fmt::format("unknown field {:?} in static_config", key), &j);
    }
    if (!j.contains("aws_name"))
        throw nlohmann::ordered_json::out_of_range::create(403, "missing field aws_name", &j);
    StaticConfig out;
    out.aws_name = j.at("aws_name").get<AwsName>();
    out.home_exch = optional_member<Exch>(j, "home_exch");
    out.apis = optional_object(j, "apis");
    out.master_apis = optional_object(j, "master_apis");
    out.version = optional_member<std::string>(j, "version");
    out.master_version = optional_member<std::string>(j, "master_version");
    out.master_length = optional_u64(j, "master_length");
    out.master_time = optional_u64(j, "master_time");
    out.build_time = optional_u64(j, "build_time");
    config = std::move(out);
}

std::string LdSettings::diag() const {
    return fmt::format(
        "LdSettings {{ max_trade_coins: {}, do_timing_stats: {}, do_timing_stats_verbose: {}, "
        "force_only_exit: {} }}",
        base::diag(max_trade_coins), do_timing_stats, do_timing_stats_verbose, force_only_exit);
}

// Normal carries no data, so only the dry-run variant prints a field.
std::string HdMode::diag() const {
    if (const auto* dry = std::get_if<DryRun>(&mode))
        return fmt::format("DryRun {{ dry_run_fln: {} }}", base::diag(dry->dry_run_fln));
    return "Normal";
}

// The variant holds either Hd or Ld, so `std::get<Ld>` cannot throw once the Hd case has returned.
std::string DSettings::diag() const {
    if (const auto* hd = std::get_if<Hd>(&value)) return "Hd(" + hd->mode.diag() + ")";
    return "Ld(" + std::get<Ld>(value).settings.diag() + ")";
}

// Receives a lock that is already held and keeps it for the object's lifetime.
MutAccess::MutAccess(std::unique_lock<std::mutex> lock, MutConstants& mut)
    : lock_(std::move(lock)), mut_(&mut) {
    ++held_here;
}

MutAccess::~MutAccess() {
    --held_here;
}

bool mut_constants_held_here() {
    return held_here != 0;
}

// A line is produced only when the total is at least 100001 and a multiple of 10000. The first
// warning is therefore at 110000 and then one at every further 10000; at 100000 or 110001 nothing
// is returned. The counts print in the map's key order, with names through `diag`.
std::optional<std::string> access_warning(std::string_view label, std::uint64_t total,
                                          const std::map<std::string, std::uint64_t>& counts) {
    if (total < 100001 || total % 10000 != 0) return std::nullopt;
    std::string map = "{";
    bool first = true;
    for (const auto& [name, count] : counts) {
        if (!first) map += ", ";
        first = false;
        map += fmt::format("{}: {}", diag(name), count);
    }
    map += "}";
    return fmt::format(
        "C.mut_constants too many accesses, should store as local variable {} {} {} {} {}\n", label,
        total, binary_cmd(), map, "");
}

// Rebuilt from `pelt_dir()` on each call rather than stored.
std::string Constants::aws_name_fln() const {
    return base::pelt_dir() + "/aws_name";
}

// Members initialise in declaration order, and `static_config` is declared before `mut_`, so the
// guarded identity below can be derived from it. `host_type` may end the process here, during the
// first call of `C()`.
Constants::Constants()
    : static_config(load_static_config(base::code_dir())),
      mut_{.d_settings = CGuard<DSettings>(DSettings{}),
           .log_settings = CGuard<std::optional<log::LogSettings>>(std::nullopt),
           .log_handle = std::nullopt,
           .aws_name = CGuard<AwsName>(static_config.aws_name),
           .home_exch = CGuard<std::optional<Exch>>(static_config.home_exch),
           .aws_type = CGuard<AwsType>(host_type(static_config, aws_name_fln())),
           .access_counts = {},
           .count_accesses = true} {}

// A function-local static, so the first caller from any thread constructs it once, with its file
// reads. Concurrent first callers wait for that construction to finish.
Constants& C() {
    static Constants constants;
    return constants;
}

// The count is updated under the lock, and only labelled calls are counted. The total is summed
// over every label on each call, and an overflow of one count or of the sum fails through
// `expect_b`. Locking a std::mutex the thread already holds is undefined, so code that may already
// hold this lock should check `mut_constants_held_here` first.
MutAccess Constants::mut_constants(std::optional<std::string_view> label) {
    std::unique_lock lock(mu_);
    if (label && mut_.count_accesses) {
        auto& counts = mut_.access_counts;
        std::uint64_t& count = counts[std::string(*label)];
        expect_b(count != std::numeric_limits<std::uint64_t>::max(), *label, count);
        ++count;
        std::uint64_t total = 0;
        for (const auto& [name, n] : counts) {
            const bool overflow = __builtin_add_overflow(total, n, &total);
            expect_b(!overflow, *label, counts);
        }
        if (auto line = access_warning(*label, total, counts)) write_stderr(*line);
    }
    return MutAccess(std::move(lock), mut_);
}

// Only scratch hosts take the lock. For the others the name can never change, so the static value
// is returned directly.
AwsName Constants::aws_name() {
    if (!is_scratch_name(static_config.aws_name)) return static_config.aws_name;
    return mut_constants("aws_name")->aws_name.get();
}

// Non-scratch hosts derive their type from the static name and ignore the guarded value.
AwsType Constants::aws_type() {
    if (!is_scratch_name(static_config.aws_name)) return default_aws_type(static_config.aws_name);
    return mut_constants("aws_type")->aws_type.get();
}

// A name must come alone: its type and home exchange are derived from it. For example,
// `set_aws(FKraSpot, none, none)` stores type Feed and home exchange KraSpot. With all three
// absent the call changes nothing.
void Constants::set_aws(std::optional<AwsName> aws_name, std::optional<AwsType> aws_type,
                        std::optional<Exch> home_exch) {
    if (aws_name) {
        if (aws_type || home_exch)
            fatal_plain(fmt::format("C.set_aws bad combo {} {} {}", diag(aws_name), diag(aws_type),
                                    diag(home_exch)));
        aws_type = default_aws_type(*aws_name);
        home_exch = exch_of(*aws_name);
    }
    if (!aws_name && !aws_type && !home_exch) return;
    const AwsType static_type = default_aws_type(static_config.aws_name);
    // Only hosts whose static name is a scratch or network one reach the write.
    if (static_type != AwsType::Scratch && static_type != AwsType::QvNetwork) {
        // Only scratch and network hosts may take another identity. The condition's text keeps
        // its two-line wording, which the checking macro cannot spell from source.
        detail::fail_bool(
            "matches!(C.static_config.aws_name.default_aws_type(), AwsType::Scratch |\n"
            "AwsType::QvNetwork)",
            std::source_location::current(), [&]() -> detail::Items {
                return {named("C.static_config.aws_name", static_config.aws_name)};
            });
    }
    auto mut = mut_constants("set_aws1");
    // The home exchange is written even when absent, so a call that gives only a type clears any
    // home exchange set earlier.
    mut->home_exch.set(home_exch);
    if (aws_name) mut->aws_name.set(*aws_name);
    if (aws_type) mut->aws_type.set(*aws_type);
}

void Constants::set_d_settings(DSettings d_settings) {
    mut_constants("set_d_settings")->d_settings.set(std::move(d_settings));
}

void set_aws(std::optional<AwsName> aws_name, std::optional<AwsType> aws_type,
             std::optional<Exch> home_exch) {
    C().set_aws(aws_name, aws_type, home_exch);
}

void set_d_settings(DSettings d_settings) {
    C().set_d_settings(std::move(d_settings));
}

// Computed once, at the first call. A `set_aws` that comes after that call does not change the
// cached value.
const BuildMode& build_mode() {
    static const BuildMode mode{2, C().aws_type() != AwsType::Scratch};
    return mode;
}

// `mode` is 2 in the only value built here, so the result follows `not_scratch`.
bool is_live() {
    const BuildMode& mode = build_mode();
    return mode.mode != 0 && mode.not_scratch;
}

}  // namespace base
