#include "build_settings.h"
#include "links/links.h"

namespace tarn::links {
namespace {

// A page on one of the community's sites: the site's root address without a
// trailing slash, then the path.
std::string on(std::string_view site, std::string_view path) {
  while (site.ends_with('/')) site.remove_suffix(1);
  return std::string(site) + std::string(path);
}

}  // namespace

std::vector<Link> Default() {
  const auto account = build::AccountSite;
  return {
      {"hub", "TARN hub", "Shop, clans, perks and prestige - everything in one place", on(account, "/"), "",
       ""},
      {"shop", "Shop", "VIP, skins and bundles for Oakhurst. Buy for yourself or as a gift",
       on(account, "/shop/oakhurst"), "oakhurst", ""},
      {"shop", "Shop", "VIP, skins and bundles for Bramble. Buy for yourself or as a gift",
       on(account, "/shop/cs16"), "bramble", ""},
      {"clans", "Clans", "Create or join a Oakhurst clan, browse clan pages", on(account, "/clans/oakhurst"),
       "oakhurst", ""},
      {"perks", "Perks & prestige", "Your Oakhurst perk levels, active groups and prestige",
       on(account, "/perks/oakhurst"), "oakhurst", ""},
      {"purchases", "My purchases", "Your orders, active tiers, gifts and subscription",
       on(account, "/shop/mine"), "", ""},
      {"mapper", "Map management", "Upload new maps and manage your uploads", on(build::MapsSite, "/"),
       "oakhurst", "mapper"},
      // The download page is a full page address of its own (the control
      // panel's "/open/download" opens the same one).
      {"downloads", "Launcher downloads", "Latest launcher versions and install help",
       std::string(build::DownloadPage), "", ""},
  };
}

}  // namespace tarn::links
