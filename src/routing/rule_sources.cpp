/*
 * Reads the geosite files and the optional GeoIP database, then hands both to `RuleSet::compile`;
 * the first failure ends the chain and is returned as a `RoutingError`.
 */
#include "routing/rule_sources.hpp"

namespace vorn::routing {

base::Result<RuleSources, RoutingError> load_rule_sources(const RoutingConfig& config) {
  RuleSources sources;
  auto sets = load_geosite_sets(config.geosite_files);
  if (!sets) return base::fail(RoutingError::geosite_load(sets.error().path, sets.error().message));
  sources.geosite_sets = std::move(sets).value();

  // An unset path and an empty one both leave `geoip` without a value, so a configuration that
  // names no database still loads successfully.
  if (config.geoip_db_path && !config.geoip_db_path->empty()) {
    const std::string& path = *config.geoip_db_path;
    auto db = GeoIpDatabase::load(path);
    if (!db) return base::fail(RoutingError::geoip_load(path, db.error()));
    sources.geoip.emplace(std::move(db).value());
  }
  return sources;
}

base::Result<std::shared_ptr<const RuleSet>, RoutingError> compile_rule_set(const RoutingConfig& config,
                                                                            std::span<const std::string> upstream_ids) {
  auto sources = load_rule_sources(config);
  if (!sources) return base::fail(std::move(sources).error());
  // Both members are moved out here, so `sources` must not be read after this call.
  auto compiled = RuleSet::compile(config, upstream_ids, std::move(sources->geosite_sets), std::move(sources->geoip));
  if (!compiled) return base::fail(std::move(compiled).error());
  return std::make_shared<const RuleSet>(std::move(compiled).value());
}

RoutingConfig default_routing_config(const std::string& default_upstream) {
  RoutingConfig config;
  config.default_action = ActionConfig{"proxy", default_upstream};
  return config;
}

}  // namespace vorn::routing
