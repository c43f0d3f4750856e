#pragma once
// The process-wide constants: the host directories, the host's static configuration and
// identity, and a small locked area of settings that start-up fixes once.

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "c_guard.hpp"
#include "failure.hpp"
#include "log/handle.hpp"

namespace base {

// The deployment role of a host; the text form is the name exactly as written here.
enum class AwsName : std::uint8_t {
    Ec,
    DummyTokyo,
    DummyTokyo2,
    GaOnchain,
    GbOnchain,
    NodeTestnet,
    NodeTestnet2,
    NodeTestnet3,
    NodeTestnet4,
    Ea,
    Ea2,
    EaMm,
    Eb,
    Ed,
    Ee,
    SoloTestnet,
    SoloMainnet,
    LockerTestnet,
    LockerMainnet,
    ExplorerTestnet,
    Sa,
    Sb,
    Sc,
    Sd,
    WebSandbox,
    SoloSandbox,
    NvTestnet,
    NvTestnet2,
    JoinMainnet,
    FBinSpot,
    FBinSpot2,
    FBinSpot3,
    FBinSpot4,
    FBinSpot5,
    FBinSpot6,
    FBinSpot7,
    FBinSpot8,
    FBinPerp,
    FBinPerp2,
    FOkexSpot,
    FOkexSpot2,
    FOkexPerp,
    FHuobiSpot,
    FHuobiSpot2,
    FHuobiSpot3,
    FHuobiSpot4,
    FHuobiPi,
    FHuobiPerp,
    FCobSpot,
    FKraSpot,
    FBybitSpot,
    ScratchDummy,
    ScratchCron,
    OBinSpot,
    FQvPerp,
    GaQvPerp,
    GaQvPerp2,
    GaQvPerp3,
    GbQvPerp,
    GbQvPerp2,
    GbQvPerp3,
    GcQvPerp,
    GcQvPerp2,
    GdQvPerp,
    GdQvPerp2,
    GsQvPerp,
    EaQvPerp,
    EbQvPerp
};
inline constexpr std::size_t n_aws_names = 68;

enum class AwsType : std::uint8_t { Trading, QvNetwork, Feed, SummaryServer, Proxy, Scratch };
inline constexpr std::size_t n_aws_types = 6;

enum class Exch : std::uint8_t {
    BinSpot,
    BinPerp,
    OkexSpot,
    OkexPerp,
    HuobiSpot,
    HuobiPerp,
    HuobiPi,
    CobSpot,
    KraSpot,
    QvPerp,
    Onchain,
    BybitPerp,
    BybitSpot,
    QvSpot
};
inline constexpr std::size_t n_exchs = 14;

std::string_view text(AwsName name);
std::string_view text(AwsType type);
std::string_view text(Exch exch);
Result<AwsName> aws_name_from_text(std::string_view text);
Result<AwsType> aws_type_from_text(std::string_view text);
Result<Exch> exch_from_text(std::string_view text);

AwsType default_aws_type(AwsName name);
// The exchange a feed or trading host is attached to; none for the others.
std::optional<Exch> exch_of(AwsName name);
bool is_scratch_name(AwsName name);

void from_json(const nlohmann::json& j, AwsName& name);
void from_json(const nlohmann::ordered_json& j, AwsName& name);
void from_json(const nlohmann::json& j, Exch& exch);
void from_json(const nlohmann::ordered_json& j, Exch& exch);

// The host's own configuration file, code_dir + "/static_config". Only the first two members
// are read by this program; the others are kept so that a complete file reads.
struct StaticConfig {
    AwsName aws_name = AwsName::NvTestnet;
    std::optional<Exch> home_exch;
    std::optional<nlohmann::ordered_json> apis;         // an object
    std::optional<nlohmann::ordered_json> master_apis;  // an object
    std::optional<std::string> version;
    std::optional<std::string> master_version;
    std::optional<std::uint64_t> master_length;
    std::optional<std::uint64_t> master_time;
    std::optional<std::uint64_t> build_time;
};
// Refuses any key but the nine known ones, so a file from another layout reads as unreadable.
void from_json(const nlohmann::ordered_json& j, StaticConfig& config);

struct LdSettings {
    std::optional<std::uint64_t> max_trade_coins;
    bool do_timing_stats = false;
    bool do_timing_stats_verbose = false;
    bool force_only_exit = false;
    bool operator==(const LdSettings&) const = default;
    std::string diag() const;
};

struct HdMode {
    struct Normal {
        bool operator==(const Normal&) const = default;
    };
    struct DryRun {
        std::string dry_run_fln;
        bool operator==(const DryRun&) const = default;
    };
    std::variant<Normal, DryRun> mode = Normal{};
    bool operator==(const HdMode&) const = default;
    std::string diag() const;
};

struct Hd {
    HdMode mode;
    bool operator==(const Hd&) const = default;
};

struct Ld {
    LdSettings settings;
    bool operator==(const Ld&) const = default;
};

struct DSettings {
    std::variant<Hd, Ld> value = Hd{};
    DSettings() = default;
    DSettings(Hd hd) : value(std::move(hd)) {}
    DSettings(Ld ld) : value(ld) {}
    bool operator==(const DSettings&) const = default;
    std::string diag() const;
};

// The settings start-up fixes once; reached only through `mut_constants`.
struct MutConstants {
    CGuard<DSettings> d_settings;
    CGuard<std::optional<log::LogSettings>> log_settings;
    std::optional<log::LogHandle> log_handle;
    CGuard<AwsName> aws_name;
    CGuard<std::optional<Exch>> home_exch;
    CGuard<AwsType> aws_type;
    std::map<std::string, std::uint64_t> access_counts;
    bool count_accesses = true;
};

// Exclusive access to the locked area until it goes out of scope.
class MutAccess {
  public:
    MutAccess(const MutAccess&) = delete;
    MutAccess& operator=(const MutAccess&) = delete;
    ~MutAccess();
    MutConstants* operator->() const { return mut_; }
    MutConstants& operator*() const { return *mut_; }

  private:
    friend class Constants;
    MutAccess(std::unique_lock<std::mutex> lock, MutConstants& mut);
    std::unique_lock<std::mutex> lock_;
    MutConstants* mut_;
};

class Constants {
  public:
    Constants(const Constants&) = delete;
    Constants& operator=(const Constants&) = delete;

    // The host directories themselves are dirs.hpp's, the one place that holds them.
    const StaticConfig static_config;

    std::string aws_name_fln() const;

    // Locks the area; a labelled access is counted (the lock is not re-entrant).
    MutAccess mut_constants(std::optional<std::string_view> label);

    // Scratch hosts read their identity from the locked area, every other host from the file.
    AwsName aws_name();
    AwsType aws_type();

    void set_aws(std::optional<AwsName> aws_name, std::optional<AwsType> aws_type,
                 std::optional<Exch> home_exch);
    void set_d_settings(DSettings d_settings);

  private:
    friend Constants& C();
    Constants();

    std::mutex mu_;
    MutConstants mut_;
};

// The process's constants, built on first use from any thread.
Constants& C();

// The identity of a scratch host, set once at start-up.
void set_aws(std::optional<AwsName> aws_name, std::optional<AwsType> aws_type,
             std::optional<Exch> home_exch);
void set_d_settings(DSettings d_settings);

// Whether the calling thread holds the constants' lock right now (work that would take it again
// must be skipped instead).
bool mut_constants_held_here();

// The standard-error line that tells a caller to keep a value instead of asking again, when
// the access total calls for one.
std::optional<std::string> access_warning(std::string_view label, std::uint64_t total,
                                          const std::map<std::string, std::uint64_t>& counts);

struct BuildMode {
    std::uint8_t mode = 2;
    bool not_scratch = true;
};
const BuildMode& build_mode();
// Every host that is not a scratch host.
bool is_live();

}  // namespace base

template <>
struct fmt::formatter<base::AwsName> : fmt::formatter<std::string_view> {
    auto format(base::AwsName v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(base::text(v), ctx);
    }
};
template <>
struct fmt::formatter<base::AwsType> : fmt::formatter<std::string_view> {
    auto format(base::AwsType v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(base::text(v), ctx);
    }
};
template <>
struct fmt::formatter<base::Exch> : fmt::formatter<std::string_view> {
    auto format(base::Exch v, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(base::text(v), ctx);
    }
};
